// The chat page: one conversation with the agent over this broker's "/acp"
// WebSocket, speaking ACP like any client (initialize, session/new,
// session/prompt, session/cancel, and session/resume of the last session
// after a reload). The agent's text is rendered as Markdown by the small
// renderer below, which builds elements and text nodes only: nothing the
// agent or the broker sends is ever parsed as HTML, and links go only to
// http(s) addresses.
"use strict";

(() => {
  const STORE_SESSION = "velmar.chat.session";
  const STORE_TURNS = "velmar.chat.turns";
  const STORE_KEY = "velmar.chat.key";
  const RELAY = { "velmar-ext/permissionPolicy": "relay" };
  const STOP_WORDS = {
    end_turn: "Done.",
    cancelled: "Stopped.",
    max_tokens: "Stopped: the agent reached its token limit.",
    max_turn_requests: "Stopped: the agent reached its limit of requests for one prompt.",
    refusal: "The agent refused to answer.",
  };

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // ------------------------------------------------------------- Markdown

  // An http(s) address as the browser reads it, or null.
  function safeUrl(text) {
    try {
      const url = new URL(text);
      return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
    } catch {
      return null;
    }
  }

  function link(href, parent) {
    const a = el("a");
    a.href = href;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    parent.appendChild(a);
    return a;
  }

  // The index just past the bracket that closes the one at `open`, or -1.
  function closing(text, open, left, right) {
    let depth = 0;
    for (let i = open; i < text.length; i++) {
      if (text[i] === "\\") {
        i++;
      } else if (text[i] === left) {
        depth++;
      } else if (text[i] === right && --depth === 0) {
        return i + 1;
      }
    }
    return -1;
  }

  // "[label](target)" at `at`: {label, target, end} or null.
  function linkAt(text, at) {
    const labelEnd = closing(text, at, "[", "]");
    if (labelEnd < 0 || text[labelEnd] !== "(") return null;
    const end = closing(text, labelEnd, "(", ")");
    if (end < 0) return null;
    let target = text.slice(labelEnd + 1, end - 1).trim().split(/\s+/)[0] || "";
    if (target.startsWith("<") && target.endsWith(">")) target = target.slice(1, -1);
    return { label: text.slice(at + 1, labelEnd - 1), target, end };
  }

  const PUNCTUATION = /[!-/:-@[-`{-~]/;
  const isSpace = (c) => c === undefined || /\s/.test(c);

  // Inline Markdown of `text` into `parent`: code spans, links, autolinks,
  // emphasis, strong, strike-through and escapes; everything else is text.
  function renderInline(text, parent) {
    let plain = "";
    const flush = () => {
      if (plain) parent.appendChild(document.createTextNode(plain));
      plain = "";
    };
    let i = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === "\\" && i + 1 < text.length && PUNCTUATION.test(text[i + 1])) {
        plain += text[i + 1];
        i += 2;
        continue;
      }
      if (c === "\n") {
        flush();
        parent.appendChild(el("br"));
        i++;
        continue;
      }
      if (c === "`") {
        let n = 1;
        while (text[i + n] === "`") n++;
        const fence = "`".repeat(n);
        let close = text.indexOf(fence, i + n);
        while (close >= 0 && text[close + n] === "`") close = text.indexOf(fence, close + n + 1);
        if (close < 0) {
          plain += fence;
          i += n;
          continue;
        }
        let code = text.slice(i + n, close).replace(/\n/g, " ");
        if (code.length > 2 && code.startsWith(" ") && code.endsWith(" ")) code = code.slice(1, -1);
        flush();
        parent.appendChild(el("code", null, code));
        i = close + n;
        continue;
      }
      const image = c === "!" && text[i + 1] === "[";
      if (c === "[" || image) {
        const found = linkAt(text, image ? i + 1 : i);
        if (found) {
          const href = safeUrl(found.target);
          if (href) {
            flush();
            // Images are never loaded: they become a link to the picture.
            const a = link(href, parent);
            if (image) {
              a.textContent = found.label || found.target;
            } else {
              renderInline(found.label, a);
            }
          } else {
            plain += text.slice(i, found.end);
          }
          i = found.end;
          continue;
        }
      }
      if (c === "<") {
        const m = /^<(https?:\/\/[^\s<>]+)>/.exec(text.slice(i));
        const href = m && safeUrl(m[1]);
        if (href) {
          flush();
          link(href, parent).textContent = m[1];
          i += m[0].length;
          continue;
        }
      }
      if ((c === "h" || c === "H") && (i === 0 || /[\s(]/.test(text[i - 1]))) {
        const m = /^https?:\/\/[^\s<>]+/i.exec(text.slice(i));
        if (m) {
          const shown = m[0].replace(/[.,;:!?)'"]+$/, "");
          const href = safeUrl(shown);
          if (href) {
            flush();
            link(href, parent).textContent = shown;
            i += shown.length;
            continue;
          }
        }
      }
      if (c === "*" || c === "_" || c === "~") {
        let n = 1;
        while (text[i + n] === c) n++;
        const wanted = Math.min(n, c === "~" ? 2 : 3);
        const opener = c.repeat(wanted);
        const intraword = c === "_" && /\w/.test(text[i - 1] || "");
        const canOpen = !isSpace(text[i + n]) && !intraword && (c !== "~" || n >= 2);
        if (canOpen) {
          let close = text.indexOf(opener, i + n);
          while (close >= 0 && (isSpace(text[close - 1]) || (c === "_" && /\w/.test(text[close + wanted] || "")))) {
            close = text.indexOf(opener, close + 1);
          }
          if (close > i + n - wanted) {
            flush();
            plain = c.repeat(n - wanted);
            flush();
            let outer;
            let inner;
            if (c === "~") {
              outer = inner = el("del");
            } else if (wanted === 3) {
              outer = el("strong");
              inner = outer.appendChild(el("em"));
            } else {
              outer = inner = el(wanted === 2 ? "strong" : "em");
            }
            renderInline(text.slice(i + n, close), inner);
            parent.appendChild(outer);
            i = close + wanted;
            continue;
          }
        }
        plain += c.repeat(n);
        i += n;
        continue;
      }
      plain += c;
      i++;
    }
    flush();
  }

  const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)[^`]*$/;
  const HEADING = /^ {0,3}(#{1,6})(?:\s+(.*?))?\s*#*\s*$/;
  const RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
  const QUOTE = /^ {0,3}> ?(.*)$/;
  const ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])(\s+)(.*)$/;
  const DELIMITER_ROW = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

  function cells(line) {
    let s = line.trim();
    if (s.startsWith("|")) s = s.slice(1);
    if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
    const out = [];
    let cell = "";
    for (let i = 0; i < s.length; i++) {
      if (s[i] === "\\" && s[i + 1] === "|") {
        cell += "|";
        i++;
      } else if (s[i] === "|") {
        out.push(cell.trim());
        cell = "";
      } else {
        cell += s[i];
      }
    }
    out.push(cell.trim());
    return out;
  }

  // A header row and, under it, a delimiter row; both hold a pipe.
  function isTableStart(line, next) {
    return line.includes("|") && next !== undefined && next.includes("|") && next.includes("-") && DELIMITER_ROW.test(next);
  }

  function startsBlock(line, next) {
    return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) || ITEM.test(line) ||
      isTableStart(line, next);
  }

  // Block Markdown of `text` into `parent`: fenced code, headings, rules,
  // quotes, lists, pipe tables and paragraphs. An open code fence (the
  // agent is still writing it) runs to the end.
  function renderBlocks(text, parent) {
    const lines = text.replace(/\r\n?/g, "\n").split("\n");
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (!line.trim()) {
        i++;
        continue;
      }
      let m;
      if ((m = FENCE.exec(line))) {
        const marker = m[1];
        const body = [];
        i++;
        while (i < lines.length && !(lines[i].trim().startsWith(marker) && /^\s*([`~])\1*\s*$/.test(lines[i]))) {
          body.push(lines[i]);
          i++;
        }
        i++;
        const pre = el("pre");
        const code = el("code", null, body.join("\n"));
        if (/^[\w+-]+$/.test(m[2])) code.className = "language-" + m[2];
        pre.appendChild(code);
        parent.appendChild(pre);
        continue;
      }
      if ((m = HEADING.exec(line))) {
        const h = el("h" + m[1].length);
        renderInline(m[2] || "", h);
        parent.appendChild(h);
        i++;
        continue;
      }
      if (RULE.test(line)) {
        parent.appendChild(el("hr"));
        i++;
        continue;
      }
      if (QUOTE.test(line)) {
        const inner = [];
        while (i < lines.length && (m = QUOTE.exec(lines[i]))) {
          inner.push(m[1]);
          i++;
        }
        const quote = el("blockquote");
        renderBlocks(inner.join("\n"), quote);
        parent.appendChild(quote);
        continue;
      }
      if ((m = ITEM.exec(line))) {
        const ordered = /\d/.test(m[2]);
        const list = el(ordered ? "ol" : "ul");
        if (ordered && parseInt(m[2], 10) !== 1) list.start = parseInt(m[2], 10);
        while (i < lines.length && (m = ITEM.exec(lines[i])) && /\d/.test(m[2]) === ordered) {
          const indent = m[1].length + m[2].length + m[3].length;
          const body = [m[4]];
          i++;
          while (i < lines.length) {
            const l = lines[i];
            const lead = l.length - l.trimStart().length;
            if (l.trim() && lead >= indent) {
              body.push(l.slice(indent));
            } else if (l.trim() && lead > 0 && !ITEM.exec(l)) {
              body.push(l.trimStart());  // a lazy continuation
            } else if (!l.trim() && i + 1 < lines.length && lines[i + 1].length - lines[i + 1].trimStart().length >= indent &&
                       lines[i + 1].trim()) {
              body.push("");
            } else {
              break;
            }
            i++;
          }
          const li = el("li");
          if (body.length === 1) {
            renderInline(body[0], li);
          } else {
            renderBlocks(body.join("\n"), li);
          }
          list.appendChild(li);
          if (i < lines.length && !lines[i].trim() && i + 1 < lines.length && ITEM.test(lines[i + 1])) i++;
        }
        parent.appendChild(list);
        continue;
      }
      if (isTableStart(line, lines[i + 1])) {
        const head = cells(line);
        const align = cells(lines[i + 1]).map((d) =>
          d.startsWith(":") && d.endsWith(":") ? "center" : d.endsWith(":") ? "right" : d.startsWith(":") ? "left" : "");
        const table = el("table");
        const tr = el("tr");
        head.forEach((cell, k) => {
          const th = el("th");
          if (align[k]) th.style.textAlign = align[k];
          renderInline(cell, th);
          tr.appendChild(th);
        });
        table.appendChild(el("thead")).appendChild(tr);
        const body = table.appendChild(el("tbody"));
        i += 2;
        while (i < lines.length && lines[i].trim() && lines[i].includes("|")) {
          const row = el("tr");
          const values = cells(lines[i]);
          head.forEach((_, k) => {
            const td = el("td");
            if (align[k]) td.style.textAlign = align[k];
            renderInline(values[k] || "", td);
            row.appendChild(td);
          });
          body.appendChild(row);
          i++;
        }
        parent.appendChild(table);
        continue;
      }
      const para = [line];
      i++;
      while (i < lines.length && lines[i].trim() && !startsBlock(lines[i], lines[i + 1])) {
        para.push(lines[i]);
        i++;
      }
      const p = el("p");
      renderInline(para.join("\n"), p);
      parent.appendChild(p);
    }
  }

  function renderMarkdown(text, parent) {
    parent.replaceChildren();
    renderBlocks(text, parent);
  }

  // ------------------------------------------------------------- JSON-RPC

  // One WebSocket to "/acp": our requests by id, the broker's requests and
  // notifications to the handlers.
  class Rpc {
    constructor(url, protocols, handlers) {
      this.next = 1;
      this.waiting = new Map();
      this.handlers = handlers;
      this.opened = false;
      this.ws = new WebSocket(url, protocols);
      this.ws.onopen = () => {
        this.opened = true;
        handlers.open();
      };
      this.ws.onclose = () => {
        for (const { reject } of this.waiting.values()) reject(new Error("The connection to the broker was lost."));
        this.waiting.clear();
        handlers.close(this.opened);
      };
      this.ws.onmessage = (event) => this.receive(event.data);
    }
    receive(data) {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (!msg || typeof msg !== "object") return;
      if (msg.method === undefined) {
        const w = this.waiting.get(msg.id);
        if (!w) return;
        this.waiting.delete(msg.id);
        if (msg.error) {
          const e = new Error(String(msg.error.message ?? "error"));
          e.code = msg.error.code;
          w.reject(e);
        } else {
          w.resolve(msg.result);
        }
      } else if (msg.id !== undefined && msg.id !== null) {
        this.handlers.request(msg.method, msg.params || {}, msg.id);
      } else {
        this.handlers.notify(msg.method, msg.params || {});
      }
    }
    send(msg) {
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ jsonrpc: "2.0", ...msg }));
    }
    call(method, params) {
      return new Promise((resolve, reject) => {
        const id = this.next++;
        this.waiting.set(id, { resolve, reject });
        this.send({ id, method, params });
      });
    }
    notify(method, params) {
      this.send({ method, params });
    }
    reply(id, result) {
      this.send({ id, result });
    }
    close() {
      this.ws.close();
    }
  }

  // ------------------------------------------------------------- the page

  const transcript = $("transcript");
  const prompt = $("prompt");
  const send = $("send");
  const stop = $("stop");
  let rpc = null;
  let sessionId = sessionStorage.getItem(STORE_SESSION);
  let turns = loadTurns();
  let running = false;
  let renderQueued = new Set();
  let renderScheduled = false;
  const permissions = new Map();  // the broker's request id → its card

  function loadTurns() {
    try {
      const saved = JSON.parse(sessionStorage.getItem(STORE_TURNS) || "[]");
      return Array.isArray(saved) ? saved : [];
    } catch {
      return [];
    }
  }
  function saveTurns() {
    for (;;) {
      try {
        sessionStorage.setItem(STORE_TURNS, JSON.stringify(turns.map(({ view, agent, ...t }) => ({
          ...t, segments: t.segments.map(({ view: v, ...s }) => s) }))));
        return;
      } catch {
        if (!turns.length) return;
        turns.shift();  // over the tab's storage: the oldest turn goes
      }
    }
  }

  function setStatus(text, error) {
    const s = $("status");
    s.textContent = text;
    s.classList.toggle("error", !!error);
  }

  function setRunning(on) {
    running = on;
    stop.hidden = !on;
    send.disabled = on || !sessionId || !rpc;
    $("new").disabled = !rpc || !sessionId;
  }

  function scrolledToEnd() {
    return transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight < 40;
  }
  function keepAtEnd(wasAtEnd) {
    if (wasAtEnd) transcript.scrollTop = transcript.scrollHeight;
  }

  // ---- the view of one turn, built from its record

  function renderSegment(seg) {
    if (!seg.view) {
      if (seg.kind === "text") {
        seg.view = el("div", "text");
      } else if (seg.kind === "thought") {
        seg.view = el("details", "thought");
        seg.view.appendChild(el("summary", null, "Thinking"));
        seg.view.appendChild(el("div"));
      } else {
        seg.view = el("div", "tool");
        seg.view.appendChild(el("span", "title"));
        seg.view.appendChild(el("span", "badge"));
      }
    }
    if (seg.kind === "text") {
      renderMarkdown(seg.text, seg.view);
    } else if (seg.kind === "thought") {
      seg.view.lastChild.textContent = seg.text;
    } else {
      seg.view.firstChild.textContent = seg.title || "Tool call";
      seg.view.lastChild.textContent = seg.status || "pending";
      seg.view.dataset.status = seg.status || "pending";
    }
    return seg.view;
  }

  function renderTurnEnd(turn) {
    for (const old of turn.view.querySelectorAll(":scope > .stop-reason, :scope > .error")) old.remove();
    if (turn.error) turn.view.appendChild(el("p", "error", turn.error));
    if (turn.stop) turn.view.appendChild(el("p", "stop-reason", turn.stop));
  }

  function renderTurn(turn) {
    turn.view = el("section", "turn");
    turn.view.appendChild(el("div", "user", turn.user));
    turn.agent = turn.view.appendChild(el("div", "agent"));
    for (const seg of turn.segments) turn.agent.appendChild(renderSegment(seg));
    renderTurnEnd(turn);
    $("empty").hidden = true;
    transcript.appendChild(turn.view);
    return turn;
  }

  // Renders each changed segment once per frame, however many chunks came.
  function queueRender(seg) {
    renderQueued.add(seg);
    if (renderScheduled) return;
    renderScheduled = true;
    requestAnimationFrame(() => {
      renderScheduled = false;
      const atEnd = scrolledToEnd();
      const segs = renderQueued;
      renderQueued = new Set();
      for (const s of segs) renderSegment(s);
      keepAtEnd(atEnd);
      saveTurns();
    });
  }

  function currentTurn() {
    return turns.length ? turns[turns.length - 1] : null;
  }

  function addSegment(turn, seg) {
    turn.segments.push(seg);
    const atEnd = scrolledToEnd();
    turn.agent.appendChild(renderSegment(seg));
    keepAtEnd(atEnd);
    saveTurns();
    return seg;
  }

  function appendText(kind, text) {
    const turn = currentTurn();
    if (!turn || typeof text !== "string") return;
    const last = turn.segments[turn.segments.length - 1];
    if (last && last.kind === kind) {
      last.text += text;
      queueRender(last);
    } else {
      queueRender(addSegment(turn, { kind, text }));
    }
  }

  function toolUpdate(u, fresh) {
    const turn = currentTurn();
    if (!turn) return;
    let seg = turn.segments.find((s) => s.kind === "tool" && s.id === u.toolCallId);
    if (!seg) {
      if (!fresh && u.title === undefined) return;
      seg = addSegment(turn, { kind: "tool", id: u.toolCallId, title: "", status: "pending" });
    }
    if (typeof u.title === "string") seg.title = u.title;
    if (typeof u.status === "string") seg.status = u.status;
    renderSegment(seg);
    saveTurns();
  }

  function onUpdate(params) {
    if (params.sessionId !== sessionId || !params.update) return;
    const u = params.update;
    switch (u.sessionUpdate) {
      case "agent_message_chunk":
        if (u.content && u.content.type === "text") appendText("text", u.content.text);
        break;
      case "agent_thought_chunk":
        if (u.content && u.content.type === "text") appendText("thought", u.content.text);
        break;
      case "tool_call":
        toolUpdate(u, true);
        break;
      case "tool_call_update":
        toolUpdate(u, false);
        break;
      default:
        break;
    }
  }

  // ---- permission requests: one card with a button per option

  function answerPermission(id, outcome) {
    const card = permissions.get(id);
    permissions.delete(id);
    if (card) card.remove();
    if (rpc) rpc.reply(id, { outcome });
  }

  function onPermission(params, id) {
    const turn = currentTurn();
    if (params.sessionId !== sessionId || !turn) {
      if (rpc) rpc.reply(id, { outcome: { outcome: "cancelled" } });
      return;
    }
    const card = el("div", "permission");
    const title = params.toolCall && typeof params.toolCall.title === "string" ? params.toolCall.title : "a tool call";
    card.appendChild(el("p", null, "The agent asks permission: " + title));
    const options = card.appendChild(el("div", "options"));
    for (const option of Array.isArray(params.options) ? params.options : []) {
      if (!option || typeof option.optionId !== "string") continue;
      const b = el("button", String(option.kind || "").startsWith("allow") ? "primary" : null,
        typeof option.name === "string" ? option.name : option.optionId);
      b.type = "button";
      b.dataset.optionId = option.optionId;
      b.addEventListener("click", () => answerPermission(id, { outcome: "selected", optionId: option.optionId }));
      options.appendChild(b);
    }
    permissions.set(id, card);
    const atEnd = scrolledToEnd();
    turn.agent.appendChild(card);
    keepAtEnd(atEnd);
  }

  // A request the broker withdrew: its card goes without an answer.
  function onWithdrawn(params) {
    const card = permissions.get(params.requestId);
    permissions.delete(params.requestId);
    if (card) card.remove();
  }

  // ---- the session

  function describe(e) {
    return e.code !== undefined ? `${e.message} (${e.code})` : e.message;
  }

  async function openSession(resume) {
    if (resume) {
      try {
        await rpc.call("session/resume", { sessionId: resume, cwd: "/", mcpServers: [], _meta: RELAY });
        sessionId = resume;
        for (const t of turns) {
          if (!t.stop && !t.error) t.stop = "The page was reloaded while the agent was answering.";
        }
        for (const t of turns) renderTurnEnd(t);
        setStatus("Resumed the earlier conversation.");
        return;
      } catch (e) {
        setStatus(`Could not resume the earlier conversation (${describe(e)}); this is a new one.`, true);
      }
    }
    const r = await rpc.call("session/new", { cwd: "/", mcpServers: [], _meta: RELAY });
    sessionId = r.sessionId;
    sessionStorage.setItem(STORE_SESSION, sessionId);
    if (!resume) setStatus("Connected.");
  }

  function askForKey(reason) {
    $("key-reason").textContent = reason;
    $("key-form").hidden = false;
    $("key").focus();
  }

  function connect() {
    $("reconnect").hidden = true;
    setStatus("Connecting…");
    const key = sessionStorage.getItem(STORE_KEY);
    const protocols = ["acp.v1"];
    if (key) protocols.push("velmar.bearer." + key);
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/acp";
    const client = new Rpc(url, protocols, {
      open: async () => {
        rpc = client;
        $("key-form").hidden = true;
        try {
          await client.call("initialize", { protocolVersion: 1, clientCapabilities: {} });
          await openSession(sessionId);
          prompt.disabled = false;
          setRunning(false);
          prompt.focus();
        } catch (e) {
          setStatus(`The broker refused the conversation: ${describe(e)}`, true);
        }
      },
      close: (opened) => {
        if (rpc === client) rpc = null;
        for (const card of permissions.values()) card.remove();
        permissions.clear();
        prompt.disabled = true;
        setRunning(false);
        if (!opened) {
          if (key) sessionStorage.removeItem(STORE_KEY);
          setStatus("Could not connect to the broker.", true);
          askForKey(key ? "The broker refused this key, or it is not running. Enter the key again:"
                        : "The broker refused the connection, or it is not running. If it asks for a key " +
                          "(VELMAR_ACP_AUTH_KEY), enter it here; the page keeps it only in this tab.");
        } else {
          setStatus("The connection to the broker was lost.", true);
        }
        $("reconnect").hidden = false;
      },
      request: (method, params, id) => {
        if (method === "session/request_permission") {
          onPermission(params, id);
        } else {
          client.send({ id, error: { code: -32601, message: "Method not found: " + method } });
        }
      },
      notify: (method, params) => {
        if (method === "session/update") onUpdate(params);
        else if (method === "$/cancel_request") onWithdrawn(params);
      },
    });
  }

  // Right after a Stop the broker may still be winding the last turn down
  // and refuses a prompt as busy; the prompt was not taken, so it is sent
  // again for a while, unless Stop is pressed meanwhile.
  const BUSY = -32001;
  const BUSY_RETRY_MS = 250;
  const BUSY_RETRIES = 40;
  let stoppedWhileWaiting = false;

  async function promptWhenFree(text) {
    try {
      for (let attempt = 0; ; attempt++) {
        try {
          return await rpc.call("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
        } catch (e) {
          if (e.code !== BUSY || attempt >= BUSY_RETRIES || !rpc) throw e;
        }
        if (attempt === 0) setStatus("The agent is still stopping the last turn; the message waits for it.");
        await new Promise((r) => setTimeout(r, BUSY_RETRY_MS));
        if (stoppedWhileWaiting) return { stopReason: "cancelled" };
      }
    } finally {
      if (rpc && $("status").textContent.startsWith("The agent is still stopping")) setStatus("Connected.");
    }
  }

  async function submit() {
    const text = prompt.value;
    if (!text.trim() || running || !rpc || !sessionId) return;
    prompt.value = "";
    const turn = renderTurn({ user: text, segments: [], stop: "", error: "" });
    turns.push(turn);
    saveTurns();
    transcript.scrollTop = transcript.scrollHeight;
    setRunning(true);
    stoppedWhileWaiting = false;
    try {
      const r = await promptWhenFree(text);
      const reason = r && typeof r.stopReason === "string" ? r.stopReason : "end_turn";
      turn.stop = STOP_WORDS[reason] || "Stopped: " + reason + ".";
    } catch (e) {
      turn.error = "The prompt failed: " + describe(e);
    }
    for (const seg of renderQueued) renderSegment(seg);
    renderQueued.clear();
    // A question the broker did not withdraw is moot once the turn is over.
    for (const id of [...permissions.keys()]) answerPermission(id, { outcome: "cancelled" });
    renderTurnEnd(turn);
    saveTurns();
    setRunning(false);
    transcript.scrollTop = transcript.scrollHeight;
  }

  // The broker withdraws the turn's open questions itself ($/cancel_request);
  // what is left when the turn ends is answered as cancelled.
  function cancelRunning() {
    if (!rpc || !sessionId) return;
    stoppedWhileWaiting = true;
    rpc.notify("session/cancel", { sessionId });
  }

  async function newConversation() {
    if (!rpc) return;
    if (running) cancelRunning();
    for (const t of turns) t.view.remove();
    turns = [];
    saveTurns();
    $("empty").hidden = false;
    sessionId = null;
    sessionStorage.removeItem(STORE_SESSION);
    setRunning(running);
    try {
      await openSession(null);
    } catch (e) {
      setStatus(`Could not start a new conversation: ${describe(e)}`, true);
    }
    setRunning(running);
  }

  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    submit();
  });
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    }
  });
  stop.addEventListener("click", cancelRunning);
  $("new").addEventListener("click", newConversation);
  $("reconnect").addEventListener("click", connect);
  $("key-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const key = $("key").value.trim();
    if (!key) return;
    sessionStorage.setItem(STORE_KEY, key);
    $("key").value = "";
    $("key-form").hidden = true;
    connect();
  });

  for (const t of turns) renderTurn(t);
  transcript.scrollTop = transcript.scrollHeight;
  connect();
})();
