// An ACP agent built on the published SDK (its app API over ndJsonStream),
// so the SDK's own request validation judges what the broker sends.
// argv[2]: the test peers directory holding node_modules.
import { Readable, Writable } from 'node:stream';
import { pathToFileURL } from 'node:url';

const sdkPath = `${process.argv[2]}/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`;
const acp = await import(pathToFileURL(sdkPath).href);
const { methods } = acp;

const cancels = new Map();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const app = acp.agent()
  .onRequest(methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true },
    agentInfo: { name: 'sdk-agent', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, () => ({ sessionId: 'sdk-session-1' }))
  .onRequest(methods.agent.session.load, () => ({}))
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    const done = cancels.get(params.sessionId);
    if (done) done();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const update = (u) => client.notify(methods.client.session.update, { sessionId, update: u });
    const said = params.prompt.map((b) => b.text ?? '').join('');
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `you said: ${said}` } });
    if (said === 'wait') {
      await new Promise((resolve) => { cancels.set(sessionId, resolve); });
      return { stopReason: 'cancelled' };
    }
    await update({ sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Read file', kind: 'read', status: 'pending' });
    await update({ sessionUpdate: 'plan', entries: [{ content: 'Read the file', priority: 'high', status: 'in_progress' }] });
    const answer = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: 't1', title: 'Read file' },
      options: [
        { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
        { optionId: 'deny', name: 'Deny', kind: 'reject_once' },
      ],
    });
    const chosen = answer.outcome.outcome === 'selected' ? answer.outcome.optionId : 'cancelled';
    await update({ sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed' });
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: ` permission: ${chosen}` } });
    await sleep(10);
    return { stopReason: 'end_turn' };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const conn = app.connect(stream);
await conn.closed;
