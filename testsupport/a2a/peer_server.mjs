// The SDK's express server as a remote agent for quarn's client: its card at the path quarn
// reads, its JSON-RPC handler at /a2a. Prints {"port": N} once listening; runs until killed.
import express from 'express';
import { DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { UserBuilder, agentCardHandler, jsonRpcHandler } from '@a2a-js/sdk/server/express';

const card = {
  name: 'SDK Peer',
  description: 'A remote agent built on the SDK',
  version: '1.3.0',
  supportedInterfaces: [{ url: 'http://127.0.0.1/a2a', protocolBinding: 'JSONRPC', protocolVersion: '1.0' }],
  capabilities: { streaming: false, pushNotifications: false },
  defaultInputModes: ['text/plain'],
  defaultOutputModes: ['text/plain'],
  skills: [{ id: 'echo', name: 'Echo', description: 'Says it back', tags: ['echo'] }],
};

const executor = {
  async execute(requestContext, eventBus) {
    eventBus.publish({ kind: 'message', messageId: 'reply-1', role: 'agent', parts: [{ kind: 'text', text: 'echo' }] });
    eventBus.finished();
  },
  async cancelTask() {},
};

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
const app = express();
app.use('/.well-known/agent.json', agentCardHandler({ agentCardProvider: handler }));
app.use('/a2a', jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
const server = app.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
