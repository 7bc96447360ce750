// One record: its fields, with a preview of its content, its edit and delete actions, and its
// place in the editorial workflow.
import { call, description } from '../api.js';
import { h } from '../dom.js';
import { cell, categories, preview } from '../content.js';
import { fieldsOf, imageSrc, titleOf } from '../schema.js';
import { act, Superseded } from '../status.js';
import { onlyDraft, workflowPanel } from '../workflow.js';

// The fields of a record as the terms of a description list, each shown as its kind asks.
export function recordRows(fields, record, cats) {
  return fields.map((f) => {
    const v = record[f.key];
    let shown = cell(f, v, cats);
    if (f.role === 'image' && v)
      shown = h('span', {}, h('img', { src: imageSrc(v), alt: f.label, class: 'thumb' }), h('br'), v);
    if (f.role === 'content') shown = preview(v);
    return [h('dt', { text: f.label }), h('dd', { 'data-field': f.key }, shown)];
  });
}

export async function detail({ load, show, current }, { res, id, navigate }) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const record = await load(`Loading the ${res.one}`, () => call('GET', `/${res.name}/detail/${id}`)).catch(
    async (e) => {
      if (!String(e.message).startsWith('未找到该数据') || !(await onlyDraft(res, id))) throw e;
      if (!current()) throw new Superseded();
      location.replace(`#/${res.name}/${id}/draft`);
      throw new Superseded();
    },
  );
  const cats = fields.some((f) => f.role === 'category') ? await categories().catch(() => []) : [];
  const rows = recordRows(fields, record, cats);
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
      h('a', { class: 'button', href: `#/${res.name}/${id}/edit`, text: 'Edit' }),
      h('button', { type: 'button', class: 'danger', text: 'Delete', onclick: () => dialog.showModal() }),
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
