// Sends one transcription through the official openai client to the fake,
// so the tests can compare its request shape with the broker's.
//   node stt/openai_request.mjs <base-url> <file-name> <mime> <model>
import OpenAI, { toFile } from 'openai';

const [baseURL, fileName, mime, model] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-openai-shape', baseURL, maxRetries: 0, timeout: 10000 });
const file = await toFile(Buffer.from('RIFFfakeaudio'), fileName, { type: mime });
await client.audio.transcriptions.create({ file, model, response_format: 'json' });
