// Sign-in: the editor's token, tried on the service before it is kept.
import { token, tryToken } from '../api.js';
import { field, h } from '../dom.js';
import { act } from '../status.js';

// Why the last token was refused, shown on the next sign-in page.
let refusal = '';
export function setRefusal(message) {
  refusal = message;
}

export function signIn({ show }, { navigate }) {
  const input = h('input', { type: 'password', autocomplete: 'off', spellcheck: 'false', required: true });
  const message = h('p', { id: 'signin-message', class: 'failed', role: 'alert', text: refusal });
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
        try {
          await act('Checking the token', tryToken, 'Signed in');
        } catch (e) {
          token.clear();
          message.textContent = e.message;
          input.focus();
          return;
        }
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
