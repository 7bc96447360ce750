// A small element builder: text always goes in as text, never as markup.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'value' || k === 'checked') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// A labelled control in one block; `control` gets an id for the label when it has none.
let seq = 0;
export function field(label, control, hint) {
  if (!control.id) control.id = `f${++seq}`;
  const hintEl = hint ? h('small', { id: `${control.id}-hint`, text: hint }) : null;
  if (hintEl) control.setAttribute('aria-describedby', hintEl.id);
  return h('div', { class: 'field' }, h('label', { for: control.id, text: label }), control, hintEl);
}

// A question with one button that acts; the other, focused, closes it (Enter on an opened
// question does nothing it cannot take back).
export function confirmDialog(question, yesText, onYes) {
  const id = `confirm-${yesText.toLowerCase().replace(/\W+/g, '-')}`;
  const yes = h('button', { type: 'button', class: 'danger', text: yesText });
  const no = h('button', { type: 'button', text: 'Cancel', autofocus: true, onclick: () => dialog.close() });
  const dialog = h(
    'dialog',
    { 'aria-labelledby': id },
    h('p', { id, text: question }),
    h('p', { class: 'actions' }, yes, no),
  );
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try {
      await onYes();
      dialog.close();
    } catch {
      yes.disabled = false;
    }
  });
  return dialog;
}
