// Drives fake_aws.mjs with the real AWS JavaScript clients, so the fake is
// known to speak the services' protocols before the C++ clients are tested
// against it. Prints "ok" on success; exits 1 with the failure otherwise.
import { spawn } from "node:child_process";
import { S3Client, PutObjectCommand, GetObjectCommand, CreateMultipartUploadCommand, UploadPartCommand, CompleteMultipartUploadCommand } from "@aws-sdk/client-s3";
import { SecretsManagerClient, GetSecretValueCommand } from "@aws-sdk/client-secrets-manager";
import { STSClient, AssumeRoleWithWebIdentityCommand, AssumeRoleCommand } from "@aws-sdk/client-sts";

const fake = spawn(process.execPath, [new URL("./fake_aws.mjs", import.meta.url).pathname], { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((resolve) => fake.stdout.once("data", (d) => resolve(JSON.parse(d.toString()).port)));
const endpoint = `http://127.0.0.1:${port}`;
const credentials = { accessKeyId: "AKIDTEST", secretAccessKey: "test/secret+key=" };
const assert = (cond, what) => { if (!cond) throw new Error(what); };

try {
  const s3 = new S3Client({ endpoint, region: "us-east-1", forcePathStyle: true, credentials });
  const key = "dir/a b+c?#é.txt";
  await s3.send(new PutObjectCommand({ Bucket: "bkt", Key: key, Body: "hello", ContentType: "text/plain" }));
  const got = await s3.send(new GetObjectCommand({ Bucket: "bkt", Key: key, ChecksumMode: "ENABLED" }));
  assert((await got.Body.transformToString()) === "hello", "S3 body");
  assert(got.ChecksumSHA256 === "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=", "S3 checksum " + got.ChecksumSHA256);
  const { UploadId } = await s3.send(new CreateMultipartUploadCommand({ Bucket: "bkt", Key: "multi" }));
  const part = Buffer.alloc(5 * 1024 * 1024, 97);
  const p1 = await s3.send(new UploadPartCommand({ Bucket: "bkt", Key: "multi", UploadId, PartNumber: 1, Body: part }));
  const p2 = await s3.send(new UploadPartCommand({ Bucket: "bkt", Key: "multi", UploadId, PartNumber: 2, Body: "tail" }));
  await s3.send(new CompleteMultipartUploadCommand({ Bucket: "bkt", Key: "multi", UploadId, MultipartUpload: { Parts: [{ PartNumber: 1, ETag: p1.ETag }, { PartNumber: 2, ETag: p2.ETag }] } }));
  const multi = await s3.send(new GetObjectCommand({ Bucket: "bkt", Key: "multi", ChecksumMode: "ENABLED" }));
  assert((await multi.Body.transformToByteArray()).length === part.length + 4, "multipart length");
  let denied = false;
  try {
    await new S3Client({ endpoint, region: "us-east-1", forcePathStyle: true, credentials: { ...credentials, secretAccessKey: "wrong" } })
      .send(new GetObjectCommand({ Bucket: "bkt", Key: key }));
  } catch (e) { denied = e.name === "SignatureDoesNotMatch"; }
  assert(denied, "wrong key must be refused with SignatureDoesNotMatch");

  const sm = new SecretsManagerClient({ endpoint, region: "us-east-1", credentials });
  const secret = await sm.send(new GetSecretValueCommand({ SecretId: "app/db" }));
  assert(JSON.parse(secret.SecretString).password === "hunter2", "secret value");
  let notFound = false;
  try { await sm.send(new GetSecretValueCommand({ SecretId: "missing" })); } catch (e) { notFound = e.name === "ResourceNotFoundException"; }
  assert(notFound, "missing secret");

  const sts = new STSClient({ endpoint, region: "us-east-1", credentials });
  const web = await sts.send(new AssumeRoleWithWebIdentityCommand({ RoleArn: "arn:aws:iam::1:role/r", RoleSessionName: "s", WebIdentityToken: "web-identity-token" }));
  assert(web.Credentials.AccessKeyId === "ASIAWEBID", "web identity");
  const role = await sts.send(new AssumeRoleCommand({ RoleArn: "arn:aws:iam::1:role/r", RoleSessionName: "s" }));
  assert(role.Credentials.AccessKeyId === "ASIAROLE", "assume role");
  console.log("ok");
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  fake.stdin.end();
}
