// One record: its fields, with a preview of its content, its edit and delete actions, and its
// place in the editorial workflow.
import { call, description } from '../api.js';
import { h } from '../dom.js';
import { cell, categories, preview } from '../content.js';
import { fieldsOf, imageSrc, titleOf } from '../schema.js';
import { guarded, rights } from '../rights.js';
import { act } from '../status.js';
import { publicOrDraft, workflowPanel } from '../workflow.js';

export async function detail({ load, show, current }, { res, id, navigate }) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const record = await publicOrDraft({ load, current }, res, id);
  const cats = fields.some((f) => f.role === 'category') ? await categories().catch(() => []) : [];
  const can = await rights();
  const rows = fields.map((f) => {
    const v = record[f.key];
    let shown = cell(f, v, cats);
    if (f.role === 'image' && v)
      shown = h('span', {}, h('img', { src: imageSrc(v), alt: f.label, class: 'thumb' }), h('br'), v);
    if (f.role === 'content') shown = preview(v);
    return [h('dt', { text: f.label }), h('dd', { 'data-field': f.key }, shown)];
  });
  const panel = await workflowPanel(res, id, { onDraft: false, navigate });
  const dialog = confirmDialog(`Delete this ${res.one}?`, async () => {
    await act(`Deleting the ${res.one}`, () => call('POST', `/${res.name}/delete/${id}`), `Deleted the ${res.one}`);
    location.hash = `#/${res.name}`;
  });
  show(
    h('h1', { text: titleOf(record) || res.one }),
    h(
      'p',
      { class: 'actions' },
      guarded(
        h('a', { class: 'button', href: `#/${res.name}/${id}/edit`, text: 'Edit' }),
        can('POST', `/${res.name}/update`),
      ),
      guarded(
        h('button', { type: 'button', class: 'danger', text: 'Delete', onclick: () => dialog.showModal() }),
        can('POST', `/${res.name}/delete/${id}`),
      ),
      guarded(h('a', { href: `#/${res.name}/${id}/history`, text: 'History' }), can('GET', '/revision/list')),
      h('a', { href: `#/${res.name}`, text: `Back to ${res.label.toLowerCase()}` }),
    ),
    panel,
    h('dl', { class: 'record' }, rows),
    dialog,
  );
}

function confirmDialog(question, onYes) {
  const yes = h('button', { type: 'button', class: 'danger', text: 'Delete' });
  // Cancel takes the focus: Enter on an opened confirmation deletes nothing.
  const no = h('button', { type: 'button', text: 'Cancel', autofocus: true, onclick: () => dialog.close() });
  const dialog = h(
    'dialog',
    { 'aria-labelledby': 'confirm-q' },
    h('p', { id: 'confirm-q', text: `${question} This cannot be undone.` }),
    h('p', { class: 'actions' }, yes, no),
  );
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try {
      await onYes();
      dialog.close();
    } catch {
      yes.disabled = false;
    }
  });
  return dialog;
}
