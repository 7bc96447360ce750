// The status line, and the turns of the views: every action says on the line when it is
// working and how it ended; a load only shows that it works, then the line goes back to
// what the last action said.
import { h } from './dom.js';

const view = document.getElementById('view');
const statusEl = document.getElementById('status');

export const status = {
  settled: ['', ''],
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
    this.set(...this.settled);
  },
  fail(text) {
    this.settled = ['failed', `Failed: ${text}`];
    this.set(...this.settled);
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
    status.fail(e.message);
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
  status.settle();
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
        status.fail(e.message);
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
  status.fail(e.message);
}
