// The first page after sign-in: a link to each kind of record and to the explorer.
import { h } from '../dom.js';
import { RESOURCES } from '../schema.js';

export function home({ show }) {
  show(
    h('h1', { text: 'Content' }),
    h(
      'ul',
      { class: 'home' },
      RESOURCES.map((r) => h('li', {}, h('a', { href: `#/${r.name}`, text: r.label }))),
      h('li', {}, h('a', { href: '#/explorer', text: 'API explorer' })),
    ),
  );
}
