// The end-to-end benchmark's agent: ACP over stdin/stdout, one JSON-RPC
// message per line, every request answered at once so that a turn costs the
// broker and the wire and nothing else. One small process per session (the
// broker's pool starts one per session), so it allocates almost nothing:
// each line is scanned in place for its "id", "method" and params'
// "sessionId". A prompt is answered with one agent_message_chunk and then
// the end_turn result, written together in one write; notifications
// (session/cancel) and answers from the client are ignored; an unknown
// method gets -32601. It ends at the end of its input.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxId = 128, kMaxMethod = 64, kMaxSession = 256 };

// The end of the string token that starts at the quote `p`, past its closing
// quote (or at the end of the text when it is not closed).
static const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// Copies the raw value that starts at `p` (a string with its quotes, a
// number or a literal) into `out`, empty when it does not fit; returns its end.
static const char* copy_raw(const char* p, const char* end, char* out, size_t cap) {
  const char* start = p;
  if (p < end && *p == '"') {
    p = skip_string(p, end);
  } else {
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ') ++p;
  }
  size_t n = (size_t)(p - start);
  if (n >= cap) n = 0;  // an id or session too long to echo is treated as absent
  memcpy(out, start, n);
  out[n] = 0;
  return p;
}

static int key_is(const char* k, size_t len, const char* want) { return strlen(want) == len && !memcmp(k, want, len); }

// Records the top-level "id" and "method" and params' "sessionId" of one
// message; any member not found stays empty.
static void scan(const char* p, const char* end, char* id, char* method, char* session) {
  int depth = 0, params_depth = -1;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      const char* key = p + 1;
      p = skip_string(p, end);
      const size_t len = (size_t)(p - key) - 1;
      while (p < end && *p == ' ') ++p;
      if (p >= end || *p != ':') continue;  // a string value, not a key
      ++p;
      while (p < end && *p == ' ') ++p;
      if (depth == 1 && key_is(key, len, "id")) {
        p = copy_raw(p, end, id, kMaxId);
      } else if (depth == 1 && key_is(key, len, "method")) {
        p = copy_raw(p, end, method, kMaxMethod);
      } else if (depth == 1 && key_is(key, len, "params")) {
        params_depth = 2;
      } else if (depth == params_depth && key_is(key, len, "sessionId")) {
        p = copy_raw(p, end, session, kMaxSession);
      }
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      --depth;
      if (depth < params_depth) params_depth = -1;
    }
    ++p;
  }
}

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static unsigned long next_session = 1;

// Answers one message; -1 when the output is gone.
static int answer(const char* line, const char* end) {
  char id[kMaxId] = "", method[kMaxMethod] = "", session[kMaxSession] = "";
  char out[1024];
  int n;
  scan(line, end, id, method, session);
  if (!id[0] || !method[0]) return 0;
  if (!strcmp(method, "\"initialize\"")) {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":1,\"agentCapabilities\":"
                 "{\"loadSession\":true},\"agentInfo\":{\"name\":\"instant-agent\",\"version\":\"1.0.0\"}}}\n",
                 id);
  } else if (!strcmp(method, "\"session/new\"")) {
    n = snprintf(out, sizeof out, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"sessionId\":\"instant-%ld-%lu\"}}\n", id,
                 (long)getpid(), next_session++);
  } else if (!strcmp(method, "\"session/load\"") || !strcmp(method, "\"session/close\"")) {
    n = snprintf(out, sizeof out, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\n", id);
  } else if (!strcmp(method, "\"session/prompt\"")) {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":%s,\"update\":"
                 "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"ok\"}}}}\n"
                 "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"stopReason\":\"end_turn\"}}\n",
                 session[0] ? session : "\"\"", id);
  } else {
    n = snprintf(out, sizeof out,
                 "{\"jsonrpc\":\"2.0\",\"id\":%s,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n", id);
  }
  if (n < 0 || (size_t)n >= sizeof out) return 0;
  return write_all(out, (size_t)n);
}

int main(void) {
  size_t cap = 1 << 16, used = 0;
  char* buf = malloc(cap);
  if (!buf) return 1;
  for (;;) {
    if (used == cap) {  // one line longer than the buffer: grow it
      char* grown = realloc(buf, cap * 2);
      if (!grown) return 1;
      buf = grown;
      cap *= 2;
    }
    const ssize_t r = read(0, buf + used, cap - used);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    used += (size_t)r;
    char* start = buf;
    char* nl;
    while ((nl = memchr(start, '\n', (size_t)(buf + used - start))) != NULL) {
      if (answer(start, nl) != 0) return 0;
      start = nl + 1;
    }
    used = (size_t)(buf + used - start);
    memmove(buf, start, used);
  }
  free(buf);
  return 0;
}
