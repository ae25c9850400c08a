// Small helpers the panels share.

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

export function download(name, text, type = 'text/plain') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = element('a', { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function readFile(input) {
  return new Promise((resolve, reject) => {
    const file = input.files[0];
    if (!file) return resolve(null);
    const reader = new FileReader();
    reader.onload = () => resolve({ name: file.name, text: reader.result });
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file);
  });
}

// Shows a refusal beside its field within `panel`: the message element of
// the field ("stages.2.duration"), else of the nearest field it belongs to
// ("stages.2"), else the panel's own message line.
export function showErrors(panel, answer) {
  clearErrors(panel);
  const fields = answer.fields ?? {};
  const shownFields = Object.keys(fields).length ? fields : { [answer.field ?? '']: answer.error };
  for (const [field, message] of Object.entries(shownFields)) {
    let place = null;
    for (let parts = field.split('.'); !place && parts.length; parts.pop())
      place = panel.querySelector(`.message[data-field="${CSS.escape(parts.join('.'))}"]`);
    place ??= panel.querySelector('.message[data-field=""]');
    place.textContent = place.textContent ? `${place.textContent}\n${message}` : message;
    panel.querySelector(`[data-field="${CSS.escape(field)}"]:not(.message)`)?.classList.add('bad');
  }
}

export function clearErrors(panel) {
  for (const place of panel.querySelectorAll('.message')) place.textContent = '';
  for (const input of panel.querySelectorAll('.bad')) input.classList.remove('bad');
}

export function setState(panel, state) {
  panel.dataset.state = state;
  if (state === 'ready' || state === 'error') panel.dataset.serial = String(Number(panel.dataset.serial ?? 0) + 1);
}

// A number as the page shows it: six significant digits.
export function shown(x) {
  if (x === null || x === undefined) return '–';
  if (typeof x !== 'number') return String(x);
  if (x === 0) return '0';
  return Math.abs(x) >= 1e-3 && Math.abs(x) < 1e6 ? String(Number(x.toPrecision(6))) : x.toExponential(4);
}

// A JSON number from a text field, or the text itself for the server to
// refuse with its message.
export function numberOrText(text) {
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text.trim()) ? Number(text) : text;
}
