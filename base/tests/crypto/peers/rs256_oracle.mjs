// Signs the bytes of the file named by the first argument with the PEM key
// named by the second (RSASSA-PKCS1-v1_5 over SHA-256, Node's own crypto)
// and prints the signature as unpadded URL-safe Base64, the third part of a
// compact RS256 JWS.
import crypto from 'node:crypto';
import fs from 'node:fs';

const input = fs.readFileSync(process.argv[2]);
const key = crypto.createPrivateKey(fs.readFileSync(process.argv[3], 'utf8'));
process.stdout.write(crypto.sign('sha256', input, key).toString('base64url'));
