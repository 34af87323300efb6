// The SDK's client against a quarn A2A server: resolves the card at our path, then sends one
// message over the SDK's v0.3 JSON-RPC transport. Prints one JSON line per step.
// Usage: node client_probe.mjs <base URL> <token or "">
import { DefaultAgentCardResolver } from '@a2a-js/sdk/client';
import { LegacyJsonRpcTransport } from '@a2a-js/sdk/compat/v0_3/client';

const [base, token] = process.argv.slice(2);
const authed = (input, init = {}) => {
  const headers = new Headers(init.headers || {});
  if (token) headers.set('Authorization', `Bearer ${token}`);
  return fetch(input, { ...init, headers });
};

const report = (step, body) => console.log(JSON.stringify({ step, ...body }));

try {
  const resolver = new DefaultAgentCardResolver({ legacyCompat: { enabled: true } });
  const card = await resolver.resolve(base, '/.well-known/agent.json');
  report('card', { ok: true, name: card.name, version: card.version });
} catch (e) {
  report('card', { ok: false, error: String(e && e.message ? e.message : e) });
}

try {
  const transport = new LegacyJsonRpcTransport({ endpoint: `${base}/a2a`, fetchImpl: authed });
  const result = await transport.sendMessage({
    message: { messageId: 'm-1', role: 1, parts: [{ content: { $case: 'text', value: 'hi' }, text: 'hi' }] },
  });
  report('send', { ok: true, result });
} catch (e) {
  report('send', { ok: false, code: e && e.code, error: String(e && e.message ? e.message : e) });
}
