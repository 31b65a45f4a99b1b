// Makes WeCom callbacks with WeCom's own crypto library, the independent
// implementation the broker must agree with: reads one JSON request on the
// command line and prints one JSON answer.
//   {"op":"verify","key","token","corp","timestamp","nonce","message"}
//     -> {"echostr","signature"}
//   {"op":"envelope", same fields} -> {"body","signature","encrypt"}
//   {"op":"decrypt","key","encrypt"} -> {"message","id"}
import { decrypt, encrypt, getSignature } from '@wecom/crypto';

const req = JSON.parse(process.argv[2]);
let out;
if (req.op === 'decrypt') {
  const d = decrypt(req.key, req.encrypt);
  out = { message: d.message, id: d.id };
} else {
  const enc = encrypt(req.key, req.message, req.corp);
  const signature = getSignature(req.token, req.timestamp, req.nonce, enc);
  if (req.op === 'verify') {
    out = { echostr: enc, signature };
  } else {
    const body = `<xml><ToUserName><![CDATA[${req.corp}]]></ToUserName><Encrypt><![CDATA[${enc}]]></Encrypt>` +
      '<AgentID><![CDATA[1000002]]></AgentID></xml>';
    out = { body, signature, encrypt: enc };
  }
}
process.stdout.write(JSON.stringify(out));
