// One record: its fields, with a preview of its content, its edit and delete actions, and its
// place in the editorial workflow.
import { call, description } from '../api.js';
import { confirmDialog, h } from '../dom.js';
import { categories, recordRows } from '../content.js';
import { fieldsOf, titleOf } from '../schema.js';
import { guarded, rights } from '../rights.js';
import { act } from '../status.js';
import { publicOrDraft, workflowPanel } from '../workflow.js';

export async function detail({ load, show, current }, { res, id, navigate }) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const record = await publicOrDraft({ load, current }, res, id);
  const cats = fields.some((f) => f.role === 'category') ? await categories().catch(() => []) : [];
  const can = await rights();
  const rows = recordRows(fields, record, cats);
  const panel = await workflowPanel(res, id, { onDraft: false, navigate });
  const dialog = confirmDialog(`Delete this ${res.one}? This cannot be undone.`, 'Delete', async () => {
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
