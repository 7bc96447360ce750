// The console's router: the address after '#' picks the view, drawn in a turn of its own.
import { onRefused, token } from './api.js';
import { resource } from './schema.js';
import { act, focusView, nextTurn, showFailure, status, Superseded } from './status.js';
import { detail } from './views/detail.js';
import { draftDetail, drafts } from './views/drafts.js';
import { edit } from './views/edit.js';
import { explorer } from './views/explorer.js';
import { home } from './views/home.js';
import { list } from './views/list.js';
import { audit } from './views/audit.js';
import { history } from './views/history.js';
import { mediaView } from './media.js';
import { setRefusal, signIn } from './views/signin.js';

const nav = document.getElementById('nav');

// The views behind sign-in, by the parts of the address (#/article/ID/edit: ['article',
// ID, 'edit']); the first row whose `match` holds draws the page. A new view is a module
// under views/, a row here and a link in index.html's nav. Each view gets the turn's
// screen ({load, show, current}) and the route: {parts, params, res, id, navigate}.
const ROUTES = [
  { match: ([first]) => first === 'explorer', view: explorer },
  { match: ([first]) => first === 'audit', view: audit },
  {
    match: ([first]) => first === 'media',
    view: ({ load, show }, { parts, params }) => mediaView(show, act, load, parts, params.toString()),
  },
  { match: ([first, second]) => resource(first) && second === undefined, view: list },
  { match: ([first, second]) => resource(first) && second === 'new', view: (s, r) => edit(s, { ...r, id: null }) },
  // A resource's drafts (#/article/drafts), a draft (#/article/ID/draft) and its form (…/draft/edit).
  { match: ([first, second]) => resource(first) && second === 'drafts', view: drafts },
  {
    match: ([first, , third, fourth]) => resource(first) && third === 'draft' && fourth === 'edit',
    view: (s, r) => edit(s, { ...r, draft: true }),
  },
  { match: ([first, , third]) => resource(first) && third === 'draft', view: draftDetail },
  { match: ([first, , third]) => resource(first) && third === 'edit', view: edit },
  { match: ([first, , third]) => resource(first) && third === 'history', view: history },
  { match: ([first]) => resource(first), view: detail },
  { match: () => true, view: home },
];

// To `hash`, drawn again when it is already there.
function navigate(hash) {
  if (location.hash === hash) render();
  else location.hash = hash;
}

onRefused((message) => {
  token.clear();
  setRefusal(message);
  navigate('#/signin');
});

document.getElementById('sign-out').addEventListener('click', () => {
  token.clear();
  setRefusal('');
  status.done('Signed out');
  navigate('#/signin');
});

async function render() {
  const screen = nextTurn();
  const [path, query] = location.hash.replace(/^#/, '').split('?');
  const parts = path.split('/').filter(Boolean);
  const route = { parts, params: new URLSearchParams(query), res: resource(parts[0]), id: parts[1], navigate };
  if (!token.get() || parts[0] === 'signin') {
    if (token.get()) {
      location.hash = '#/';
      return;
    }
    nav.hidden = true;
    signIn(screen, route);
    return;
  }
  nav.hidden = false;
  for (const a of nav.querySelectorAll('a')) {
    if (a.getAttribute('href') === `#/${parts[0] || ''}`) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  try {
    await ROUTES.find((r) => r.match(parts)).view(screen, route);
    focusView();
  } catch (e) {
    if (e instanceof Superseded || !screen.current() || e.code === 401) return;
    showFailure(e);
  }
}

window.addEventListener('hashchange', render);
render();
