// A record's history: its changes newest first, each with the fields it changed before and
// after, and a restore of the record as it was before a change.
import { call, description } from '../api.js';
import { h } from '../dom.js';
import { cell } from '../content.js';
import { fieldsOf, labelOf, titleOf } from '../schema.js';
import { guarded, rights } from '../rights.js';
import { act } from '../status.js';
import { pager, when } from '../trail.js';

const PAGE_SIZE = 10;

const DONE = {
  create: 'Created',
  update: 'Updated',
  delete: 'Deleted',
  restore: 'Restored',
  sync: 'Rewritten by a maintenance run',
  publish: 'Published',
  unpublish: 'Unpublished',
};

// What a change that removed the record left of each field.
const GONE = { delete: '(deleted)', unpublish: '(taken back to a draft)' };

// A text this long, or of several lines, is shown around what changed instead of whole.
const LONG = 160;
const CONTEXT = 60;

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The fields a revision changed: [{key, before, after, gone}], the record's own fields
// first in the description's order. A deletion changed every field it had.
function changedFields(rev, order = []) {
  const before = rev.before || {};
  const deleted = rev.change === null || rev.change === undefined;
  const change = deleted ? {} : rev.change;
  const keys = deleted ? Object.keys(before) : Object.keys(change).filter((k) => !same(before[k], change[k]));
  const rank = (k) => (order.includes(k) ? order.indexOf(k) : order.length);
  return keys
    .filter((k) => k !== '_id')
    .sort((a, b) => rank(a) - rank(b))
    .map((key) => ({ key, before: before[key], after: change[key], gone: deleted }));
}

function shown(f, value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'object') return JSON.stringify(value, null, 1);
  return f ? cell(f, value, []) : String(value);
}

// Two texts with what they share at both ends cut to a little context, the differing middle
// marked (<del> in the old one, <ins> in the new one).
function aroundChange(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start += 1;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end += 1;
  const cut = (text, tag) => {
    const head = text.slice(0, start);
    const tail = text.slice(text.length - end);
    return [
      head.length > CONTEXT ? `…${head.slice(-CONTEXT)}` : head,
      h(tag, { text: text.slice(start, text.length - end) }),
      tail.length > CONTEXT ? `${tail.slice(0, CONTEXT)}…` : tail,
    ];
  };
  return [cut(a, 'del'), cut(b, 'ins')];
}

function valueCells(f, c, op) {
  const a = shown(f, c.before);
  const b = c.gone ? '' : shown(f, c.after);
  const long = (t) => t.length > LONG || t.includes('\n');
  if (typeof c.before === 'string' && typeof c.after === 'string' && (long(a) || long(b))) {
    const [x, y] = aroundChange(a, b);
    return [
      h('td', {}, h('div', { class: 'long', tabindex: '0' }, x)),
      h('td', {}, h('div', { class: 'long', tabindex: '0' }, y)),
    ];
  }
  const after = c.gone ? h('em', { text: GONE[op] || '(removed)' }) : b;
  const boxed = (t, content) => (long(t) ? h('div', { class: 'long', tabindex: '0' }, content) : content);
  return [h('td', {}, boxed(a, a)), h('td', {}, boxed(b, after))];
}

// One change as a section; `restore` is its restore button, or null when there is no
// earlier version to go back to (a creation).
function revisionBlock(rev, i, fields, restore) {
  const byKey = new Map(fields.map((f) => [f.key, f]));
  const changed = changedFields(
    rev,
    fields.map((f) => f.key),
  );
  const headingId = `rev-${i}`;
  const meta = [
    // An open route (a report's creation) is written without a token, so by no one named.
    rev.by ? `by ${rev.by}` : 'with no token',
    rev.route ? `through ${rev.route}` : null,
    rev.outcome && rev.outcome !== 'ok' ? `outcome: ${rev.outcome}` : null,
    rev.idempotencyKey ? `Idempotency-Key ${rev.idempotencyKey}` : null,
  ].filter(Boolean);
  return h(
    'section',
    { class: 'revision', 'aria-labelledby': headingId, 'data-revision': rev._id },
    h('h2', { id: headingId, text: `${DONE[rev.op] || rev.op} · ${when(rev.at)}` }),
    h('p', { class: 'muted', text: meta.join(' · ') }),
    changed.length
      ? h(
          'div',
          { class: 'scroll' },
          h(
            'table',
            { class: 'changes' },
            h('caption', { text: 'Changed fields' }),
            h(
              'thead',
              {},
              h(
                'tr',
                {},
                ['Field', 'Before', 'After'].map((t) => h('th', { scope: 'col', text: t })),
              ),
            ),
            h(
              'tbody',
              {},
              changed.map((c) => {
                const f = byKey.get(c.key);
                return h(
                  'tr',
                  { 'data-field': c.key },
                  h('th', { scope: 'row', text: f ? f.label : labelOf(c.key) }),
                  valueCells(f, c, rev.op),
                );
              }),
            ),
          ),
        )
      : h('p', { text: 'No field changed.' }),
    restore ? h('p', { class: 'actions' }, restore) : null,
  );
}

export async function history({ load, show }, { res, id, params, navigate }) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const page = Math.max(1, Number(params.get('page')) || 1);
  const result = await load(`Loading the history of the ${res.one}`, () =>
    call('GET', '/revision/list', { query: { resource: res.name, id, page, size: PAGE_SIZE } }),
  );
  const can = await rights();
  const items = result.list || [];
  // Named as its newest change left it, on every page.
  const query = { resource: res.name, id, page: 1, size: 1 };
  const newest = page === 1 ? items[0] : (await call('GET', '/revision/list', { query }).catch(() => ({}))).list?.[0];
  const name = newest ? titleOf({ ...(newest.before || {}), ...(newest.change || {}) }) : '';

  let chosen = null;
  const yes = h('button', { type: 'button', text: 'Restore' });
  // Cancel takes the focus: Enter on an opened confirmation changes nothing.
  const no = h('button', { type: 'button', text: 'Cancel', autofocus: true, onclick: () => dialog.close() });
  const question = h('p', { id: 'restore-q' });
  const dialog = h('dialog', { 'aria-labelledby': 'restore-q' }, question, h('p', { class: 'actions' }, yes, no));
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try {
      await act(
        `Restoring the ${res.one}`,
        () => call('POST', `/revision/restore/${chosen._id}`),
        `Restored the ${res.one}`,
      );
      navigate(`#/${res.name}/${id}`);
    } catch {
      /* the status line says why */
    } finally {
      yes.disabled = false;
      dialog.close();
    }
  });
  const restoreButton = (rev) =>
    guarded(
      h('button', {
        type: 'button',
        text: 'Restore as before this change',
        onclick: () => {
          chosen = rev;
          question.textContent = `Put this ${res.one} back as it was before the change of ${when(rev.at)}? The restore is a new change: the history keeps every version.`;
          dialog.showModal();
        },
      }),
      can('POST', `/revision/restore/${rev._id}`),
    );

  show(
    h('h1', { text: `History of ${name || `${res.one} ${id}`}` }),
    h(
      'p',
      { class: 'actions' },
      h('a', { href: `#/${res.name}/${id}`, text: `Back to the ${res.one}` }),
      h('a', { href: `#/audit?resource=${res.name}&recordId=${encodeURIComponent(id)}`, text: 'Its audit trail' }),
    ),
    h('p', { id: 'history-count', text: `${result.total || 0} changes in all, newest first.` }),
    items.length
      ? h(
          'div',
          { class: 'revisions' },
          items.map((rev, i) => revisionBlock(rev, i, fields, rev.before ? restoreButton(rev) : null)),
        )
      : h('p', { text: `No change of this ${res.one} is recorded.` }),
    pager(page, result.total, PAGE_SIZE, (p) => navigate(`#/${res.name}/${id}/history?page=${p}`)),
    dialog,
  );
}
