// Every route of /openapi.json with its parameters; a GET can be tried from here.
import { description, send } from '../api.js';
import { field, h } from '../dom.js';
import { act } from '../status.js';

function typeText(schema) {
  if (!schema) return '';
  if (schema.$ref) return schema.$ref.split('/').pop();
  const t = [].concat(schema.type || []).join(' or ');
  return schema.format ? `${t} (${schema.format})` : t;
}

// The scopes a token operation names, as ": content:write" (nothing when it names none).
function scopeText(security) {
  const text = security
    .map((req) =>
      Object.values(req || {})
        .flat()
        .join(' and '),
    )
    .filter(Boolean)
    .join(' or ');
  return text ? `: ${text}` : '';
}

function tryGet(path, params) {
  const inputs = params
    .filter((p) => p.in === 'path' || p.in === 'query')
    .map((p) => ({
      p,
      el: h('input', {
        type: 'text',
        name: p.name,
        required: p.in === 'path',
        value: p.schema?.default !== undefined ? String(p.schema.default) : '',
      }),
    }));
  const out = h('pre', { class: 'answer', tabindex: '0', 'aria-label': `Answer of GET ${path}` });
  const form = h(
    'form',
    {
      class: 'try',
      onsubmit: async (ev) => {
        ev.preventDefault();
        let url = path;
        const query = new URLSearchParams();
        for (const { p, el } of inputs) {
          if (p.in === 'path') url = url.replace(`{${p.name}}`, encodeURIComponent(el.value).replace(/%2F/g, '/'));
          else if (el.value !== '') query.set(p.name, el.value);
        }
        if ([...query].length) url += `?${query}`;
        try {
          const text = await act(
            `GET ${url}`,
            async () => {
              const res = await send('GET', url);
              let shown = res.text;
              try {
                shown = JSON.stringify(JSON.parse(res.text), null, 2);
              } catch {
                /* not JSON: as it came */
              }
              return `HTTP ${res.status}\n${shown}`;
            },
            `GET ${url}: answered`,
          );
          out.textContent = text;
        } catch (e) {
          out.textContent = e.message;
        }
      },
    },
    inputs.map(({ p, el }) => field(`${p.name} (${p.in})`, el, p.description)),
    h('button', { type: 'submit', text: 'Send GET' }),
    out,
  );
  return form;
}

export async function explorer({ load, show }) {
  const doc = await load('Loading /openapi.json', description);
  const routes = [];
  for (const [path, ops] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(ops)) routes.push({ path, method: method.toUpperCase(), op });
  }
  show(
    h('h1', { text: 'API explorer' }),
    h('p', { text: `${routes.length} routes in /openapi.json (OpenAPI ${doc.openapi}).` }),
    h(
      'div',
      { class: 'routes' },
      routes.map(({ path, method, op }) => {
        const params = op.parameters || [];
        const body = op.requestBody?.content ? Object.keys(op.requestBody.content).join(', ') : '';
        return h(
          'details',
          { class: 'route', 'data-route': `${method} ${path}` },
          h(
            'summary',
            {},
            h('code', { class: `method m-${method.toLowerCase()}`, text: method }),
            ' ',
            h('code', { text: path }),
            op.security ? h('span', { class: 'lock', text: ` (token${scopeText(op.security)})` }) : null,
          ),
          params.length
            ? h(
                'table',
                {},
                h('caption', { text: 'Parameters' }),
                h(
                  'thead',
                  {},
                  h(
                    'tr',
                    {},
                    ['name', 'in', 'type', 'required', 'about'].map((t) => h('th', { scope: 'col', text: t })),
                  ),
                ),
                h(
                  'tbody',
                  {},
                  params.map((p) =>
                    h(
                      'tr',
                      {},
                      h('td', { text: p.name }),
                      h('td', { text: p.in }),
                      h('td', { text: typeText(p.schema) }),
                      h('td', { text: p.required ? 'yes' : 'no' }),
                      h('td', { text: p.description || '' }),
                    ),
                  ),
                ),
              )
            : h('p', { text: 'No parameters.' }),
          body ? h('p', { text: `Body: ${body}` }) : null,
          method === 'GET' ? tryGet(path, params) : null,
        );
      }),
    ),
  );
}
