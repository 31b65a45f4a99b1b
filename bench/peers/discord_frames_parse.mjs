// Node's JSON.parse over the 10,000 MESSAGE_CREATE frames of
// BM_DiscordFrameIntake (the same shapes, built the same way), for the
// side-by-side figure: node bench/peers/discord_frames_parse.mjs
function frame(i) {
  const id = (1300000000000000000n + BigInt(i)).toString();
  let content = '<@1100000000000000042> ';
  const words = 40 + (i * 37) % 260;
  for (let w = 0; w < words; w++) content += w % 7 === 0 ? 'ünïcödé ' : 'word ';
  const d = {
    id, channel_id: '1000000000000000100', guild_id: '1000000000000000011', type: 0, content,
    author: { id: '1200000000000000007', username: 'alice', global_name: 'Alice A.',
      avatar: 'a_0123456789abcdef0123456789abcdef', discriminator: '0', public_flags: 0 },
    member: { nick: 'ally', roles: ['1111111111111111111', '2222222222222222222'],
      joined_at: '2024-01-02T03:04:05.678000+00:00', deaf: false, mute: false, flags: 0 },
    mentions: [{ id: '1100000000000000042', username: 'velbot', bot: true, global_name: null, discriminator: '0' }],
    mention_roles: [], mention_everyone: false,
    attachments: [{ id, filename: 'notes.txt', size: 1234,
      url: `https://cdn.discordapp.com/attachments/1/${id}/notes.txt?ex=6790abcd&is=678f5a4d&hm=0123456789abcdef0123456789abcdef`,
      proxy_url: `https://media.discordapp.net/attachments/1/${id}/notes.txt`, content_type: 'text/plain; charset=utf-8' }],
    embeds: [], pinned: false, tts: false, timestamp: '2025-01-02T03:04:05.678000+00:00', edited_timestamp: null,
    flags: 0, nonce: id,
  };
  return JSON.stringify({ op: 0, t: 'MESSAGE_CREATE', s: i + 1, d });
}
const frames = Array.from({ length: 10000 }, (_, i) => frame(i));
const bytes = frames.reduce((n, f) => n + Buffer.byteLength(f), 0);
let sink = 0;
for (let round = 0; round < 3; round++) for (const f of frames) sink += JSON.parse(f).s;  // warm up
const rounds = 20;
const start = process.hrtime.bigint();
for (let round = 0; round < rounds; round++) for (const f of frames) sink += JSON.parse(f).s;
const secs = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`frames/s ${(rounds * frames.length / secs).toFixed(0)}  MB/s ${(rounds * bytes / secs / 1e6).toFixed(1)}  ` +
  `mean frame ${(bytes / frames.length).toFixed(0)} bytes  (${sink})`);
