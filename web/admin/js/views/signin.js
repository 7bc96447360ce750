// Sign-in: the editor's token, tried on the service before it is kept.
import { token, tryToken } from '../api.js';
import { field, h } from '../dom.js';
import { explainRefusal } from '../messages.js';
import { status } from '../status.js';

// Why the last token was refused, shown on the next sign-in page (and there only).
let refusal = '';
export function setRefusal(message) {
  refusal = message;
}

export function signIn({ show }, { navigate }) {
  const input = h('input', { type: 'password', autocomplete: 'off', spellcheck: 'false', required: true });
  const message = h('p', {
    id: 'signin-message',
    class: 'failed',
    role: 'alert',
    text: refusal ? explainRefusal(refusal) : '',
  });
  const form = h(
    'form',
    {
      class: 'card',
      onsubmit: async (ev) => {
        ev.preventDefault();
        const t = input.value.trim();
        if (!t) return;
        token.set(t);
        refusal = '';
        status.work('Checking the token');
        try {
          await tryToken();
        } catch (e) {
          // A refused token draws this page again with the reason; any other failure is told here.
          token.clear();
          status.clear();
          message.textContent = e.code === 401 ? explainRefusal(e.message) : e.message;
          input.focus();
          return;
        }
        status.done('Signed in');
        navigate('#/');
      },
    },
    h('h1', { text: 'Sign in' }),
    field('Token', input, "An editor's token. For development: build/wren-token -conf config/app.dev.yaml --id me"),
    message,
    h('button', { type: 'submit', text: 'Sign in' }),
  );
  show(form);
  input.focus();
}
