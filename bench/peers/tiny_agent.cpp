// A trivial ACP agent for the memory benchmark (one process per session must stay
// small): newline-delimited JSON-RPC on stdin/stdout; initialize, session/new,
// session/load and session/resume answered; each session/prompt answered at once
// with one agent_message_chunk and {"stopReason":"end_turn"}; notifications
// ignored; other requests -32601. Built as velmar_bench_tiny_agent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Copies the raw JSON value that starts at p (string, number, literal) into out; returns its end.
static const char* raw_value(const char* p, char* out, size_t cap) {
  const char* s = p;
  if (*p == '"') {
    p++;
    while (*p && *p != '"') { if (*p == '\\' && p[1]) p++; p++; }
    if (*p) p++;
  } else {
    while (*p && *p != ',' && *p != '}' && *p != ']' && *p != ' ') p++;
  }
  size_t n = (size_t)(p - s);
  if (n >= cap) n = cap - 1;
  memcpy(out, s, n);
  out[n] = 0;
  return p;
}

// Scans one object, recording the top-level "id" and "method" and params' "sessionId".
static void scan(const char* p, char* id, char* method, char* sid) {
  int depth = 0, in_params = 0, params_depth = -1;
  while (*p) {
    char c = *p;
    if (c == '"') {
      const char* k = p + 1;
      const char* e = k;
      while (*e && *e != '"') { if (*e == '\\' && e[1]) e++; e++; }
      size_t kl = (size_t)(e - k);
      p = *e ? e + 1 : e;
      while (*p == ' ') p++;
      if (*p == ':') {  // a key
        p++;
        while (*p == ' ') p++;
        if (depth == 1 && kl == 2 && !memcmp(k, "id", 2)) { p = raw_value(p, id, 128); continue; }
        if (depth == 1 && kl == 6 && !memcmp(k, "method", 6)) { p = raw_value(p, method, 128); continue; }
        if (depth == 1 && kl == 6 && !memcmp(k, "params", 6)) { in_params = 1; params_depth = depth + 1; continue; }
        if (in_params && depth == params_depth && kl == 9 && !memcmp(k, "sessionId", 9)) { p = raw_value(p, sid, 256); continue; }
      }
      continue;
    }
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') { depth--; if (in_params && depth < params_depth) in_params = 0; }
    p++;
  }
}

int main(void) {
  static char line[1 << 20];
  unsigned long next = 1;
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (fgets(line, sizeof line, stdin)) {
    char id[128] = "", method[128] = "", sid[256] = "";
    scan(line, id, method, sid);
    if (!id[0] || !method[0]) continue;  // a notification or an answer
    if (!strcmp(method, "\"initialize\"")) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":1,\"agentCapabilities\":{\"loadSession\":true},"
             "\"agentInfo\":{\"name\":\"perf-tiny-agent\",\"version\":\"1.0.0\"}}}\n", id);
    } else if (!strcmp(method, "\"session/new\"")) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"sessionId\":\"tiny-%d-%lu\"}}\n", id, (int)getpid(), next++);
    } else if (!strcmp(method, "\"session/load\"") || !strcmp(method, "\"session/resume\"")) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\n", id);
    } else if (!strcmp(method, "\"session/prompt\"")) {
      printf("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":%s,\"update\":{\"sessionUpdate\":"
             "\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"ok\"}}}}\n", sid[0] ? sid : "\"\"");
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"stopReason\":\"end_turn\"}}\n", id);
    } else {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n", id);
    }
    fflush(stdout);
  }
  return 0;
}
