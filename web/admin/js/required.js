// The fields a record cannot do without, checked before any save: a missing one keeps the
// form, says so beside the field and takes the focus there.
import { h } from './dom.js';

// The message under a control, tied to it for screen readers; made once per control.
function messageOf(el) {
  const id = `${el.id}-error`;
  let msg = document.getElementById(id);
  if (!msg) {
    msg = h('p', { id, class: 'field-error', hidden: true });
    el.closest('.field').append(msg);
    const described = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', described ? `${described} ${id}` : id);
    el.addEventListener('input', () => {
      if (el.value.trim() === '') return;
      msg.hidden = true;
      el.removeAttribute('aria-invalid');
    });
  }
  return msg;
}

// Whether every required control of `controls` (field → control) holds more than blanks;
// the first that does not gets the focus. Each missing one is told beside it.
export function requiredFilled(controls) {
  const missing = [];
  for (const [f, el] of controls) {
    if (!f.required) continue;
    const msg = messageOf(el);
    const empty = el.value.trim() === '';
    msg.textContent = empty ? `${f.label} is required.` : '';
    msg.hidden = !empty;
    if (empty) {
      el.setAttribute('aria-invalid', 'true');
      missing.push(f);
    } else el.removeAttribute('aria-invalid');
  }
  if (missing.length) controls.get(missing[0]).focus();
  return missing;
}
