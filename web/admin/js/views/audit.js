// The audit trail: who changed what, and which tokens were refused, newest first, filtered
// by caller, resource, record, route, outcome and time, a page at a time.
import { call, description } from '../api.js';
import { field, h } from '../dom.js';
import { guarded, rights } from '../rights.js';
import { fromLocalInput, RESOURCES, toLocalInput } from '../schema.js';
import { pager, when } from '../trail.js';

const PAGE_SIZES = [10, 25, 50, 100];
// The filters as the list route names them, and as the address after '#/audit?' keeps them.
const FILTERS = ['by', 'resource', 'recordId', 'route', 'outcome', 'from', 'to'];
const OUTCOMES = ['ok', 'refused', 'failed'];

function select(name, value, options) {
  return h(
    'select',
    { name },
    options.map(([v, text]) => h('option', { value: v, text, selected: v === value })),
  );
}

export async function audit({ load, show }, { params, navigate }) {
  const size = PAGE_SIZES.includes(Number(params.get('size'))) ? Number(params.get('size')) : 25;
  const page = Math.max(1, Number(params.get('page')) || 1);
  const filters = Object.fromEntries(FILTERS.map((k) => [k, params.get(k) || '']));
  const go = (changes) => {
    const p = new URLSearchParams({ ...filters, size, page, ...changes });
    for (const [k, v] of [...p]) if (!v) p.delete(k);
    navigate(`#/audit?${p}`);
  };

  const doc = await description().catch(() => ({ paths: {} }));
  const verdict = (await rights())('GET', '/audit/list');
  // The routes that write, offered as the route filter's choices in the form the trail
  // records them (/article/delete/:id).
  const writeRoutes = Object.entries(doc.paths || {})
    .filter(([, ops]) => ops.post?.security)
    .map(([path]) => path.replace(/\{([^}]+)\}/g, ':$1'));

  const inputs = {
    by: h('input', { type: 'text', name: 'by', value: filters.by }),
    resource: select('resource', filters.resource, [['', 'Any'], ...RESOURCES.map((r) => [r.name, r.label])]),
    recordId: h('input', { type: 'text', name: 'recordId', value: filters.recordId, spellcheck: 'false' }),
    route: h('input', { type: 'text', name: 'route', value: filters.route, list: 'audit-routes' }),
    outcome: select('outcome', filters.outcome, [['', 'Any'], ...OUTCOMES.map((o) => [o, o])]),
    from: h('input', { type: 'datetime-local', step: '1', name: 'from', value: toLocalInput(filters.from) }),
    to: h('input', { type: 'datetime-local', step: '1', name: 'to', value: toLocalInput(filters.to) }),
  };
  const sizeSelect = select(
    'size',
    String(size),
    PAGE_SIZES.map((n) => [String(n), String(n)]),
  );
  const form = h(
    'form',
    {
      class: 'filters',
      role: 'search',
      'aria-label': 'Filters',
      onsubmit: (ev) => {
        ev.preventDefault();
        const changes = { page: 1, size: sizeSelect.value };
        for (const k of FILTERS) {
          const v = inputs[k].value.trim();
          changes[k] = k === 'from' || k === 'to' ? fromLocalInput(v) || '' : v;
        }
        go(changes);
      },
    },
    field('Caller', inputs.by, "the token's id"),
    field('Resource', inputs.resource),
    field('Record id', inputs.recordId),
    field('Route', inputs.route, 'for example /article/update'),
    h(
      'datalist',
      { id: 'audit-routes' },
      writeRoutes.map((r) => h('option', { value: r })),
    ),
    field('Outcome', inputs.outcome),
    field('From', inputs.from, 'from this time on'),
    field('To', inputs.to, 'up to this time, not including it'),
    field('Page size', sizeSelect),
    h(
      'p',
      { class: 'actions' },
      guarded(h('button', { type: 'submit', text: 'Filter' }), verdict),
      h('a', { href: '#/audit', text: 'Clear the filters' }),
    ),
  );

  if (!verdict.allowed) {
    show(
      h('h1', { text: 'Audit trail' }),
      form,
      h('p', { text: `This token cannot read the audit trail: it ${verdict.reason}.` }),
    );
    return;
  }
  const query = { page, size };
  for (const k of FILTERS) query[k] = filters[k];
  const result = await load('Loading the audit trail', () => call('GET', '/audit/list', { query }));
  const items = result.list || [];
  const recordCell = (e) => {
    if (!e.recordId) return '';
    const known = RESOURCES.some((r) => r.name === e.resource);
    return known ? h('a', { href: `#/${e.resource}/${e.recordId}/history`, text: e.recordId }) : e.recordId;
  };
  const table = h(
    'div',
    { class: 'scroll' },
    h(
      'table',
      { class: 'list audit' },
      h('caption', { text: `Audit trail: ${result.total || 0} in all` }),
      h(
        'thead',
        {},
        h(
          'tr',
          {},
          ['Time', 'Caller', 'Route', 'Resource', 'Record', 'Change', 'Outcome', 'Client'].map((t) =>
            h('th', { scope: 'col', text: t }),
          ),
        ),
      ),
      h(
        'tbody',
        {},
        items.map((e) =>
          h(
            'tr',
            { class: e.outcome && e.outcome !== 'ok' ? `outcome-${e.outcome}` : null },
            h('td', { text: when(e.at) }),
            h('td', { text: e.by || '' }),
            h('td', { text: e.route || '' }),
            h('td', { text: e.resource || '' }),
            h('td', {}, recordCell(e)),
            h('td', { text: e.op || '' }),
            h('td', { text: e.outcome || '' }),
            h('td', { text: e.client || '' }),
          ),
        ),
      ),
    ),
  );
  show(
    h('h1', { text: 'Audit trail' }),
    form,
    items.length ? table : h('p', { id: 'audit-empty', text: 'Nothing recorded matches these filters.' }),
    pager(page, result.total, size, (p) => go({ page: p })),
  );
}
