// The platform's own SDK against the fake: its long-connection client receives one event,
// acknowledges it, and its REST client answers in the chat. Prints what it saw as JSON.
import * as lark from '@larksuiteoapi/node-sdk';

const [domain] = process.argv.slice(2);
const base = { appId: 'cli_a1b2c3d4e5f60718', appSecret: 'sdk-secret', domain, loggerLevel: lark.LoggerLevel.error };
const client = new lark.Client(base);
const ws = new lark.WSClient(base);

const timer = setTimeout(() => {
  console.error('no event within 60 s');
  process.exit(2);
}, 60000);

ws.start({
  eventDispatcher: new lark.EventDispatcher({}).register({
    'im.message.receive_v1': async (data) => {
      const text = JSON.parse(data.message.content).text;
      const res = await client.im.message.create({
        params: { receive_id_type: 'chat_id' },
        data: {
          receive_id: data.message.chat_id,
          msg_type: 'text',
          content: JSON.stringify({ text: 'echo: ' + text }),
        },
      });
      console.log(JSON.stringify({ message_id: data.message.message_id, code: res.code }));
      // Leave time for the acknowledgement to go out.
      setTimeout(() => {
        clearTimeout(timer);
        ws.close();
        process.exit(0);
      }, 300);
    },
  }),
});
