(function () {
  "use strict";

  const API = "/_velmar/console";
  const POLL_MS = 5000;
  const TOAST_MS = 4000;

  const MESSAGES = {
    wrong_password: "That password is not correct.",
    rate_limited: "Too many attempts. Wait a minute and try again.",
    password_too_short: "Use at least 12 characters.",
    password_blank: "Use a password that is not only spaces.",
    password_too_long: "Use at most 1024 bytes.",
    verify_failed: "The password could not be checked. Try again.",
    already_initialized: "This agent was just set up from another browser. Sign in instead.",
    setup_locked: "The setup window has closed. Restart the agent to reopen it.",
    invalid_setup_token: "That setup token is not correct. Copy it from the agent's log.",
    signin_failed: "The sign-in did not complete. Try again.",
    signin_unsupported: "This agent has no sign-in command.",
    tools_unsupported: "This agent does not report its tools.",
    tools_failed: "Could not read the tool list.",
    login_required: "Your session ended. Sign in again.",
    csrf: "Your session changed. Reload the page.",
    cross_origin: "Open this page from the agent's own address."
  };

  const VIEWS = ["view-loading", "view-setup", "view-locked", "view-login", "view-console"];

  let state = null;
  let csrf = "";
  let pollTimer = null;
  let source = null;
  let attemptId = null;
  let toastTimer = null;

  function $(id) {
    return document.getElementById(id);
  }

  function message(code, status) {
    if (code && Object.prototype.hasOwnProperty.call(MESSAGES, code)) return MESSAGES[code];
    return "Request failed (" + status + ")";
  }

  async function api(method, path, body) {
    const headers = { "content-type": "application/json" };
    if (csrf) headers["x-csrf-token"] = csrf;
    const init = { method: method, headers: headers, credentials: "same-origin" };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch(API + path, init);
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (res.status < 200 || res.status > 299) {
      const code = data && typeof data.error === "string" ? data.error : null;
      const err = new Error(message(code, res.status));
      err.code = code;
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function toast(text, isError) {
    const el = $("toast");
    el.textContent = text;
    el.classList.toggle("error", !!isError);
    el.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      el.hidden = true;
      toastTimer = null;
    }, TOAST_MS);
  }

  function fail(err) {
    toast(err && err.message ? err.message : "Request failed", true);
    if (err && err.code === "login_required") refresh();
  }

  function when(text) {
    if (typeof text !== "string" || text === "") return "";
    const d = new Date(text);
    if (isNaN(d.getTime())) return "";
    return d.toLocaleString();
  }

  function generatedShown() {
    return !$("setup-generated").hidden;
  }

  function show(view) {
    for (const id of VIEWS) $(id).hidden = id !== view;
    $("session-actions").hidden = view !== "view-console";
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function mutedItem(text) {
    const li = document.createElement("li");
    li.appendChild(element("span", "muted", text));
    return li;
  }

  function httpUrl(text) {
    if (typeof text !== "string") return null;
    try {
      const u = new URL(text);
      if (u.protocol === "http:" || u.protocol === "https:") return u;
    } catch (e) {
      return null;
    }
    return null;
  }

  async function refresh() {
    let doc;
    try {
      doc = await api("GET", "/state");
    } catch (err) {
      toast(err.message, true);
      schedule();
      return;
    }
    state = doc || {};
    csrf = typeof state.csrfToken === "string" ? state.csrfToken : "";
    if (generatedShown() && state.phase === "console") {
      if (pollTimer) clearTimeout(pollTimer);
      pollTimer = null;
      return;
    }
    render();
    schedule();
  }

  function schedule() {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = null;
    if (state && state.phase === "console") pollTimer = setTimeout(refresh, POLL_MS);
  }

  function render() {
    const line = $("initialized");
    let text = "";
    if (state.initializedBy === "deployment") {
      text = "Set up by its deployment key (VELMAR_ACP_AUTH_KEY); that key is also the console password until you change it.";
    } else if (state.initializedAt) {
      text = "Initialized at " + when(state.initializedAt);
    }
    if (state.initializedBy === "legacy-password") text += " (from the runtime password it had before)";
    if (state.passwordChangedAt) text += " · password changed " + when(state.passwordChangedAt);
    line.textContent = text;
    line.hidden = text === "";

    if (state.phase === "setup") {
      show("view-setup");
      $("setup-window").textContent = state.setupWindowEndsAt
        ? "Setup stays open until " + when(state.setupWindowEndsAt) + "."
        : "";
    } else if (state.phase === "locked") {
      show("view-locked");
    } else if (state.phase === "login") {
      show("view-login");
    } else {
      show("view-console");
      renderBindings();
      renderProvider();
    }
  }

  function bindingTitle(b) {
    const client = b.client || {};
    if (b.source === "legacy-password") return "Connected with the runtime password (before one-click connect)";
    return client.teamName || b.label || "Tarkel team";
  }

  function renderBindings() {
    const list = $("bindings");
    list.replaceChildren();
    const bindings = Array.isArray(state.bindings) ? state.bindings : [];
    for (const b of bindings) {
      const client = b.client || {};
      const title = bindingTitle(b);
      const li = document.createElement("li");
      const info = document.createElement("div");
      const head = element("span", "title", title);
      if (b.state === "pending") head.appendChild(element("span", "badge pending", "waiting for first use"));
      info.appendChild(head);
      const details = [];
      if (client.pairedBy) details.push("by " + client.pairedBy);
      if (client.backendOrigin) details.push(client.backendOrigin);
      details.push("connected " + when(b.createdAt));
      if (b.lastUsedAt) details.push("last used " + when(b.lastUsedAt));
      info.appendChild(element("p", "muted", details.join(" · ")));
      if (b.source === "legacy-password") {
        info.appendChild(
          element("p", "muted", "Registering a runtime by address is going away. Join the team as a computer instead.")
        );
      }
      const revoke = element("button", "danger", "Revoke");
      revoke.type = "button";
      revoke.addEventListener("click", async function () {
        if (!confirm("Revoke \"" + title + "\"? That team loses access to this agent immediately.")) return;
        revoke.disabled = true;
        try {
          await api("DELETE", "/bindings/" + encodeURIComponent(b.id));
          toast("Revoked.");
          refresh();
        } catch (err) {
          revoke.disabled = false;
          fail(err);
        }
      });
      li.appendChild(info);
      li.appendChild(revoke);
      list.appendChild(li);
    }
    const keys = state.deploymentKeys || {};
    if (keys.transport || keys.control) {
      const li = document.createElement("li");
      const info = document.createElement("div");
      info.appendChild(element("span", "title", "Deployment key"));
      info.appendChild(
        element(
          "p",
          "muted",
          "Set by VELMAR_ACP_AUTH_KEY / VELMAR_ACP_CONTROL_KEY. Remove the environment variable and restart to revoke it."
        )
      );
      li.appendChild(info);
      list.appendChild(li);
    }
    if (!list.firstChild) list.appendChild(mutedItem("No Tarkel team is connected yet."));
  }

  function renderProvider() {
    const provider = state.provider || {};
    const label = state.label || "The agent";
    let text = label + ": sign-in status unknown.";
    if (provider.authenticated === true) text = label + " is signed in.";
    if (provider.authenticated === false) text = label + " is not signed in yet. Sign in here or from Tarkel.";
    $("provider-status").textContent = text;
    const start = $("signin-start");
    start.hidden = !(provider.signInSupported === true && !attemptId);
    start.textContent = provider.authenticated === true ? "Sign in again" : "Sign in";
  }

  function endSignin() {
    if (source) source.close();
    source = null;
    attemptId = null;
    $("signin").hidden = true;
    $("signin-input-form").hidden = true;
    $("signin-link").hidden = true;
    $("signin-device").hidden = true;
  }

  function showFrame(frame) {
    if (!frame || typeof frame !== "object") return;
    if (frame.type === "authorize") {
      const url = httpUrl(frame.url);
      if (!url) return;
      $("signin-url").href = url.href;
      $("signin-link").hidden = false;
      $("signin-input-form").hidden = false;
      $("signin-message").textContent = "Open the sign-in page, approve access, then paste the code it shows.";
    } else if (frame.type === "device") {
      const url = httpUrl(frame.verificationUri);
      if (!url) return;
      $("signin-code").textContent = typeof frame.userCode === "string" ? frame.userCode : "";
      const link = $("signin-verify");
      link.href = url.href;
      link.textContent = url.href;
      $("signin-device").hidden = false;
      $("signin-message").textContent = "Waiting for you to approve the sign-in…";
    } else if (frame.type === "authenticated") {
      $("signin-message").textContent = "Signed in.";
    } else if (frame.type === "error") {
      $("signin-message").textContent = frame.message || frame.reason || "The sign-in failed.";
    }
  }

  async function startSignin() {
    let answer;
    try {
      answer = await api("POST", "/signin/start");
    } catch (err) {
      fail(err);
      return;
    }
    attemptId = answer.attemptId;
    $("signin").hidden = false;
    $("signin-start").hidden = true;
    $("signin-message").textContent = "Starting sign-in…";
    const es = new EventSource(API + "/signin/events?attemptId=" + encodeURIComponent(attemptId));
    source = es;
    es.addEventListener("frame", function (ev) {
      let frame = null;
      try {
        frame = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      showFrame(frame);
    });
    es.addEventListener("result", function (ev) {
      let result = {};
      try {
        result = JSON.parse(ev.data) || {};
      } catch (e) {
        result = {};
      }
      endSignin();
      if (result.ok === true) {
        toast("Signed in.");
      } else {
        toast(result.error && MESSAGES[result.error] ? MESSAGES[result.error] : "The sign-in did not complete.", true);
      }
      refresh();
    });
    es.addEventListener("error", function () {
      if (es.readyState === EventSource.CLOSED && source === es) endSignin();
    });
  }

  function bind() {
    $("setup-form").addEventListener("submit", async function (ev) {
      ev.preventDefault();
      const password = $("setup-password").value;
      if (password !== $("setup-confirm").value) {
        toast("The passwords do not match.", true);
        return;
      }
      try {
        await api("POST", "/setup", { setupToken: $("setup-token").value.trim(), password: password });
        $("setup-token").value = "";
        $("setup-password").value = "";
        $("setup-confirm").value = "";
        toast("Password set.");
      } catch (err) {
        fail(err);
      }
      refresh();
    });

    $("setup-generate").addEventListener("click", async function () {
      let answer;
      try {
        answer = await api("POST", "/setup", { setupToken: $("setup-token").value.trim(), generate: true });
      } catch (err) {
        fail(err);
        refresh();
        return;
      }
      $("setup-token").value = "";
      $("setup-form").hidden = true;
      $("generated-password").textContent = answer.password || "";
      $("setup-generated").hidden = false;
    });

    $("setup-continue").addEventListener("click", function () {
      $("generated-password").textContent = "";
      $("setup-generated").hidden = true;
      $("setup-form").hidden = false;
      refresh();
    });

    for (const button of document.querySelectorAll("[data-copy]")) {
      button.addEventListener("click", async function () {
        const target = $(button.getAttribute("data-copy"));
        try {
          await navigator.clipboard.writeText(target ? target.textContent : "");
          toast("Copied.");
        } catch (e) {
          toast("Copy failed. Select the text instead.", true);
        }
      });
    }

    $("login-form").addEventListener("submit", async function (ev) {
      ev.preventDefault();
      try {
        await api("POST", "/login", { password: $("login-password").value });
        $("login-password").value = "";
        refresh();
      } catch (err) {
        fail(err);
      }
    });

    $("logout").addEventListener("click", async function () {
      try {
        await api("POST", "/logout");
      } catch (e) {
        // Signed out either way.
      }
      csrf = "";
      endSignin();
      refresh();
    });

    $("password-form").addEventListener("submit", async function (ev) {
      ev.preventDefault();
      try {
        await api("POST", "/password", { current: $("password-current").value, next: $("password-next").value });
        $("password-current").value = "";
        $("password-next").value = "";
        toast("Password changed.");
      } catch (err) {
        fail(err);
      }
    });

    $("signin-start").addEventListener("click", startSignin);

    $("signin-input-form").addEventListener("submit", async function (ev) {
      ev.preventDefault();
      const text = $("signin-input").value.trim();
      if (!text || !attemptId) return;
      try {
        await api("POST", "/signin/input", { attemptId: attemptId, text: text });
        $("signin-input").value = "";
        $("signin-message").textContent = "Checking the code…";
      } catch (err) {
        fail(err);
      }
    });

    $("signin-cancel").addEventListener("click", async function () {
      if (attemptId) {
        try {
          await api("POST", "/signin/cancel", { attemptId: attemptId });
        } catch (err) {
          fail(err);
        }
      }
      endSignin();
      refresh();
    });

    $("tools-load").addEventListener("click", async function () {
      const list = $("tools");
      list.replaceChildren(mutedItem("Loading…"));
      let doc;
      try {
        doc = await api("GET", "/tools");
      } catch (err) {
        list.replaceChildren();
        fail(err);
        return;
      }
      list.replaceChildren();
      const tools = doc && Array.isArray(doc.tools) ? doc.tools : [];
      for (const tool of tools) {
        if (!tool || typeof tool !== "object") continue;
        const li = document.createElement("li");
        const info = document.createElement("div");
        const head = element("span", "title", typeof tool.name === "string" ? tool.name : "");
        if (tool.installed === true) {
          head.appendChild(element("span", "badge ok", "installed"));
        } else {
          head.appendChild(element("span", "badge off", "installs on first use"));
        }
        info.appendChild(head);
        if (typeof tool.description === "string") info.appendChild(element("p", "muted", tool.description));
        li.appendChild(info);
        list.appendChild(li);
      }
      if (!list.firstChild) list.appendChild(mutedItem("No tools reported."));
    });

    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") refresh();
    });
  }

  function start() {
    bind();
    refresh();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
