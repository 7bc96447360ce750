// What a form checks before it sends anything: the fields a record cannot do without, and
// any other value that cannot be right. A fault keeps the form, is said beside its field and
// takes the focus there.
import { h } from './dom.js';

// Says `text` beside the control (tied to it for screen readers), or clears it when empty.
// Editing the control clears it too: the next check says again what is still wrong.
export function tellBeside(el, text) {
  const id = `${el.id}-error`;
  let msg = document.getElementById(id);
  if (!msg) {
    msg = h('p', { id, class: 'field-error', hidden: true });
    el.closest('.field').append(msg);
    const described = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', described ? `${described} ${id}` : id);
    const clear = () => {
      if (el.required && el.value.trim() === '') return;
      msg.hidden = true;
      el.removeAttribute('aria-invalid');
    };
    el.addEventListener('input', clear);
    el.addEventListener('change', clear);
  }
  msg.textContent = text;
  msg.hidden = !text;
  if (text) el.setAttribute('aria-invalid', 'true');
  else el.removeAttribute('aria-invalid');
}

// Whether every required control of `controls` (field → control) holds more than blanks;
// the first that does not gets the focus. Each missing one is told beside it.
export function requiredFilled(controls) {
  const missing = [];
  for (const [f, el] of controls) {
    if (!f.required) continue;
    const empty = el.value.trim() === '';
    tellBeside(el, empty ? `${f.label} is required.` : '');
    if (empty) missing.push(f);
  }
  if (missing.length) controls.get(missing[0]).focus();
  return missing;
}
