// What the history and the audit views share: a recorded time in the editor's own time
// zone, and the pager under a list.
import { h } from './dom.js';
import { toLocalInput } from './schema.js';

export function when(at) {
  return toLocalInput(at).replace('T', ' ') || String(at || '');
}

// Previous and Next around "Page N of M"; `go(n)` opens page n.
export function pager(page, total, size, go) {
  const pages = Math.max(1, Math.ceil((total || 0) / size));
  return h(
    'nav',
    { class: 'pager', 'aria-label': 'Pages' },
    h('button', { type: 'button', text: 'Previous', disabled: page <= 1, onclick: () => go(page - 1) }),
    h('span', { id: 'page-of', text: `Page ${page} of ${pages}` }),
    h('button', { type: 'button', text: 'Next', disabled: page >= pages, onclick: () => go(page + 1) }),
  );
}
