// A resource's drafts: the list of them, a page at a time, and one draft with its workflow.
import { call, description } from '../api.js';
import { field, h } from '../dom.js';
import { categories, cell, recordRows } from '../content.js';
import { columnsOf, fieldsOf, titleOf } from '../schema.js';
import { draftOrPublic, listTabs, savedText, stateText, workflowPanel } from '../workflow.js';

const PAGE_SIZES = [10, 25, 50, 100];

export async function drafts({ load, show }, { res, params }) {
  const doc = await description();
  const cols = columnsOf(doc, res);
  const page = Math.max(1, Number(params.get('page')) || 1);
  const size = PAGE_SIZES.includes(Number(params.get('size'))) ? Number(params.get('size')) : 10;
  // An article's drafts are filtered by category as its list is.
  const byCategory = cols.some((c) => c.role === 'category');
  const cid = byCategory ? params.get('cid') || '' : '';
  const query = { page, size };
  if (cid) query.query = JSON.stringify({ cid });
  const result = await load(`Loading the drafts of ${res.label.toLowerCase()}`, () =>
    call('GET', `/${res.name}/draft/list`, { query }),
  );
  const cats = byCategory ? await categories().catch(() => []) : [];
  const go = (changes) => {
    const p = new URLSearchParams({ page, size, cid, ...changes });
    for (const [k, v] of [...p]) if (!v) p.delete(k);
    location.hash = `#/${res.name}/drafts?${p}`;
  };
  const items = result.list || [];
  const pages = Math.max(1, Math.ceil((result.total || 0) / size));
  const sizeSelect = h(
    'select',
    { onchange: (e) => go({ size: e.target.value, page: 1 }) },
    PAGE_SIZES.map((n) => h('option', { value: String(n), text: String(n), selected: n === size })),
  );
  const tools = [field('Page size', sizeSelect)];
  if (byCategory) {
    const catSelect = h(
      'select',
      { name: 'cid', onchange: (e) => go({ cid: e.target.value, page: 1 }) },
      h('option', { value: '', text: 'All categories' }),
      cats.map((c) => h('option', { value: c._id, text: c.name, selected: c._id === cid })),
    );
    tools.unshift(field('Category', catSelect));
  }
  show(
    listTabs(res, 'drafts'),
    h('h1', { text: `${res.label}: drafts` }),
    h('p', {}, h('a', { class: 'button', href: `#/${res.name}/new`, text: `New ${res.one}` })),
    h('div', { class: 'tools' }, tools),
    h(
      'div',
      { class: 'scroll' },
      h(
        'table',
        { class: 'list' },
        h('caption', { text: `Drafts of ${res.label.toLowerCase()}: ${result.total || 0} in all` }),
        h(
          'thead',
          {},
          h(
            'tr',
            {},
            [...cols, { label: 'State' }].map((c) => h('th', { scope: 'col', text: c.label })),
          ),
        ),
        h(
          'tbody',
          {},
          items.map((item) =>
            h(
              'tr',
              {},
              cols.map((c, i) => {
                const text = cell(c, item[c.key], cats);
                return h(
                  'td',
                  {},
                  i === 0 ? h('a', { href: `#/${res.name}/${item._id}/draft`, text: text || item._id }) : text,
                );
              }),
              h('td', { text: item.workflow ? stateText(item.workflow) : '' }),
            ),
          ),
        ),
      ),
    ),
    h(
      'nav',
      { class: 'pager', 'aria-label': 'Pages' },
      h('button', { type: 'button', text: 'Previous', disabled: page <= 1, onclick: () => go({ page: page - 1 }) }),
      h('span', { id: 'page-of', text: `Page ${page} of ${pages}` }),
      h('button', { type: 'button', text: 'Next', disabled: page >= pages, onclick: () => go({ page: page + 1 }) }),
    ),
  );
}

// One draft: its fields as they will be published, and what can be done with it.
export async function draftDetail({ load, show, current }, { res, id, navigate }) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const record = await draftOrPublic({ load, current }, res, id);
  const cats = fields.some((f) => f.role === 'category') ? await categories().catch(() => []) : [];
  const panel = await workflowPanel(res, id, { onDraft: true, navigate });
  show(
    h('h1', { text: `Draft: ${titleOf(record) || res.one}` }),
    h('p', { class: 'muted', id: 'wf-saved', text: savedText(record.workflow) }),
    panel,
    h('dl', { class: 'record' }, recordRows(fields, record, cats)),
    h('p', {}, h('a', { href: `#/${res.name}/drafts`, text: `Back to the drafts of ${res.label.toLowerCase()}` })),
  );
}
