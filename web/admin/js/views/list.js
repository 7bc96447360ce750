// A list of records, a page at a time; the articles' list also searches (the words anywhere,
// with the matched text shown, or the title alone) and filters by category.
import { call, description } from '../api.js';
import { field, h } from '../dom.js';
import { cell, categories } from '../content.js';
import { guarded, rights } from '../rights.js';
import { columnsOf } from '../schema.js';
import { listTabs } from '../workflow.js';

const PAGE_SIZES = [10, 25, 50, 100];

// The snippet as text nodes with each highlighted span (UTF-16 offsets) in a <mark>.
function marked(text, spans = []) {
  const parts = [];
  let at = 0;
  for (const [from, to] of spans) {
    if (from < at || to > text.length) continue;
    parts.push(text.slice(at, from), h('mark', { text: text.slice(from, to) }));
    at = to;
  }
  parts.push(text.slice(at));
  return h('span', { class: 'snippet' }, parts);
}

export async function list({ load, show }, { res, params }) {
  const doc = await description();
  const cols = columnsOf(doc, res);
  const page = Math.max(1, Number(params.get('page')) || 1);
  const size = PAGE_SIZES.includes(Number(params.get('size'))) ? Number(params.get('size')) : 10;
  const isArticle = res.name === 'article';
  // Only articles are searched (by title) and filtered by category: on another list the
  // key and the category are no filter of it.
  const key = isArticle ? params.get('key') || '' : '';
  const cid = isArticle ? params.get('cid') || '' : '';
  const titleOnly = isArticle && params.get('title') === '1';
  const fullText = Boolean(key) && !titleOnly;
  const cats = isArticle ? await categories().catch(() => []) : [];

  const go = (changes) => {
    const p = new URLSearchParams({ page, size, key, cid, title: titleOnly ? '1' : '', ...changes });
    for (const [k, v] of [...p]) if (!v) p.delete(k);
    location.hash = `#/${res.name}?${p}`;
  };

  const filter = {};
  if (cid) filter.cid = cid;
  if (key) filter.key = key;
  let path = key ? '/article/search' : `/${res.name}/list`;
  let query = { page, size };
  if (Object.keys(filter).length) query.query = JSON.stringify(filter);
  if (fullText) {
    path = '/search';
    query = { q: key, cid, page, size };
  }
  const result = await load(`Loading ${res.label.toLowerCase()}`, () => call('GET', path, { query }));
  const can = await rights();

  const sizeSelect = h(
    'select',
    { onchange: (e) => go({ size: e.target.value, page: 1 }) },
    PAGE_SIZES.map((n) => h('option', { value: String(n), text: String(n), selected: n === size })),
  );
  const tools = [field('Page size', sizeSelect)];
  if (isArticle) {
    const keyInput = h('input', { type: 'search', value: key, name: 'key' });
    const titleBox = h('input', { type: 'checkbox', name: 'title', checked: titleOnly });
    const catSelect = h(
      'select',
      { name: 'cid' },
      h('option', { value: '', text: 'All categories' }),
      cats.map((c) => h('option', { value: c._id, text: c.name, selected: c._id === cid })),
    );
    tools.unshift(
      h(
        'form',
        {
          class: 'search',
          role: 'search',
          onsubmit: (e) => {
            e.preventDefault();
            go({ key: keyInput.value.trim(), cid: catSelect.value, title: titleBox.checked ? '1' : '', page: 1 });
          },
        },
        field('Search', keyInput, 'words anywhere in the title, summary or body'),
        field('Title only', titleBox),
        field('Category', catSelect),
        h('button', { type: 'submit', text: 'Search' }),
      ),
    );
  }
  const items = result.list || [];
  // A full-text hit carries the text around its matches: shown under its row, the matches marked.
  const matchRow = (item) =>
    fullText && item.snippet
      ? h('tr', { class: 'match' }, h('td', { colspan: String(cols.length) }, marked(item.snippet, item.highlights)))
      : null;
  const pages = Math.max(1, Math.ceil((result.total || 0) / size));
  const table = h(
    'div',
    { class: 'scroll' },
    h(
      'table',
      { class: 'list' },
      h('caption', { text: `${res.label}: ${result.total} in all` }),
      h(
        'thead',
        {},
        h(
          'tr',
          {},
          cols.map((c) => h('th', { scope: 'col', text: c.label })),
        ),
      ),
      h(
        'tbody',
        {},
        items.map((item) => [
          h(
            'tr',
            {},
            cols.map((c, i) => {
              const text = cell(c, item[c.key], cats);
              return h(
                'td',
                {},
                i === 0 ? h('a', { href: `#/${res.name}/${item._id}`, text: text || item._id }) : text,
              );
            }),
          ),
          matchRow(item),
        ]),
      ),
    ),
  );
  const pager = h(
    'nav',
    { class: 'pager', 'aria-label': 'Pages' },
    h('button', { type: 'button', text: 'Previous', disabled: page <= 1, onclick: () => go({ page: page - 1 }) }),
    h('span', { id: 'page-of', text: `Page ${page} of ${pages}` }),
    h('button', { type: 'button', text: 'Next', disabled: page >= pages, onclick: () => go({ page: page + 1 }) }),
  );
  show(
    listTabs(res, 'published'),
    h('h1', { text: res.label }),
    h(
      'p',
      {},
      guarded(
        h('a', { class: 'button', href: `#/${res.name}/new`, text: `New ${res.one}` }),
        can('POST', `/${res.name}/create`),
      ),
    ),
    h('div', { class: 'tools' }, tools),
    table,
    pager,
  );
}
