// The status line, and the turns of the views: every action says on the line when it is
// working and how it ended; a load only shows that it works, then the line goes back to
// what the last action said.
import { h } from './dom.js';

const view = document.getElementById('view');
const statusEl = document.getElementById('status');

// An action's outcome stays for the screen it leads to (the record it created, the list a
// deletion returns to) and goes with the next one; a load's failure belongs to its own screen.
export const status = {
  settled: ['', ''],
  carried: false,
  set(className, text) {
    statusEl.className = className;
    statusEl.textContent = text;
  },
  work(text) {
    this.settled = ['working', `${text}…`];
    this.set(...this.settled);
  },
  done(text) {
    this.settled = ['done', text];
    this.carried = true;
    this.set(...this.settled);
  },
  fail(text, carried = true) {
    this.settled = ['failed', `Failed: ${text}`];
    this.carried = carried;
    this.set(...this.settled);
  },
  clear() {
    this.settled = ['', ''];
    this.carried = false;
    this.set(...this.settled);
  },
  // A new screen: what the last action said stays on the first one after it.
  next() {
    if (this.carried) this.carried = false;
    else this.settled = ['', ''];
    this.settle();
  },
  loading(text) {
    this.set('working', `${text}…`);
  },
  settle() {
    this.set(...this.settled);
  },
};

export async function act(working, fn, done) {
  status.work(working);
  try {
    const r = await fn();
    status.done(typeof done === 'function' ? done(r) : done);
    return r;
  } catch (e) {
    // A refused token: the sign-in page says why, once.
    if (e.code === 401) status.clear();
    else status.fail(e.message);
    throw e;
  }
}

// The page's view, titled by its heading.
export function draw(...nodes) {
  view.replaceChildren(...nodes);
  const heading = view.querySelector('h1');
  if (heading) document.title = `${heading.textContent} · wren console`;
}

export function focusView() {
  view.focus({ preventScroll: true });
}

// What a view of a turn the editor has left gets instead of its answer.
export class Superseded extends Error {}

// Each render is a turn; a view's loads and its show belong to the turn that started it, so
// a late answer for a page the editor has left is dropped instead of drawn over the new one.
let turn = 0;

export function nextTurn() {
  turn += 1;
  status.next();
  const mine = turn;
  const current = () => mine === turn;
  return {
    current,
    async load(working, fn) {
      if (!current()) throw new Superseded();
      status.loading(working);
      let r;
      try {
        r = await fn();
      } catch (e) {
        if (!current()) throw new Superseded();
        if (e.code !== 401) status.fail(e.message, false);
        throw e;
      }
      if (!current()) throw new Superseded();
      status.settle();
      return r;
    },
    show(...nodes) {
      if (!current()) throw new Superseded();
      draw(...nodes);
    },
  };
}

// A failed view in place of the one asked for.
export function showFailure(e) {
  draw(h('h1', { text: 'Something failed' }), h('p', { class: 'failed', text: e.message }));
  status.fail(e.message, false);
}
