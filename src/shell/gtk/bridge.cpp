// The page bridge: window.velna.invoke(name, args) travels as a script
// message with reply; window.velna.listen(event, handler) receives events
// that the shell evaluates into the page.
#include <glib.h>

#include <fstream>
#include <memory>

#include "shell/gtk/shell.hpp"
#include "shell/startup_marks.hpp"
#include "records/json/codec.hpp"
#include "support/ids.hpp"

namespace velna {
namespace {

// Injected at document start into the top frame, before the page's scripts.
// The channel itself is on every frame's window; each call carries the
// token that only this script holds (kTokenMark is replaced with it), so a
// call from any other frame is told apart and refused.
constexpr std::string_view kTokenMark = "__VELNA_CALLER_TOKEN__";
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.velna) return;
  const caller = '__VELNA_CALLER_TOKEN__';
  const channel = window.webkit.messageHandlers.velna;
  const listeners = new Map();
  function toBase64(bytes) {
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }
  function fromBase64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  async function invoke(name, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = JSON.stringify({ name: String(name), bytes: toBase64(bytes), caller });
    } else {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args, caller });
    }
    const reply = String(await channel.postMessage(message));
    const body = reply.slice(1);
    switch (reply[0]) {
      case 'j': return JSON.parse(body);
      case 'b': return fromBase64(body);
      default: throw body;
    }
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => { const set = listeners.get(name); if (set) set.delete(handler); };
  }
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, 'velna', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__velnaDispatch', { value: dispatch });
})();)JS";

constexpr std::string_view kNotMainFrame = "Calls are taken only from the main frame of the page";

// The bridge script with this window's token in place.
std::string bridge_script(const std::string& token) {
  std::string script(kBridgeScript);
  script.replace(script.find(kTokenMark), kTokenMark.size(), token);
  return script;
}

// One pending reply of the page. Answered exactly once, always on the main
// thread; the WebKit objects are released there too.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), js(c) {
    g_object_ref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandReply& r) {
    if (answered) return;
    answered = true;
    std::string text;
    switch (r.kind) {
      case CommandReply::Kind::Json:
        text = "j" + r.body;
        break;
      case CommandReply::Kind::Raw: {
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.body.data()), r.body.size());
        text = std::string("b") + b64;
        g_free(b64);
        break;
      }
      case CommandReply::Kind::Error:
        text = "e" + r.body;
        break;
    }
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  ~PendingReply() {
    if (!answered) answer(CommandReply{CommandReply::Kind::Error, "The command ended without a reply"});
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

// Runs fn on the main thread: at once when already there, else queued.
void on_main_thread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Holds the pending reply; destroyed (and so released) on the main thread.
ReplyHandle make_reply_handle(std::shared_ptr<PendingReply> pending) {
  struct Releaser {
    std::shared_ptr<PendingReply> pending;
    ~Releaser() {
      if (!pending) return;
      auto last = std::move(pending);
      on_main_thread([last]() mutable { last.reset(); });
    }
  };
  auto holder = std::make_shared<Releaser>();
  holder->pending = std::move(pending);
  return [holder](CommandReply r) {
    auto p = holder->pending;
    on_main_thread([p, r = std::move(r)] { p->answer(r); });
  };
}

CallOrigin page_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string url = uri ? uri : "";
  const std::string own = std::string(kInterfaceOrigin) + "/";
  if (url.rfind(own, 0) == 0) return CallOrigin{OriginKind::Local, {}};
  return CallOrigin{OriginKind::Remote, url};
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  CommandInvoke invoke;
  invoke.reply = make_reply_handle(pending);
  if (!jsc_value_is_string(value)) {
    invoke.reply(CommandReply{CommandReply::Kind::Error, "Malformed bridge message"});
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = json::Value::parse(text, nullptr, false);
  g_free(text);
  if (message.is_discarded() || !message.is_object() || !message.contains("name") || !message["name"].is_string()) {
    invoke.reply(CommandReply{CommandReply::Kind::Error, "Malformed bridge message"});
    return TRUE;
  }
  if (!message.contains("caller") || !message["caller"].is_string() ||
      message["caller"].get_ref<const std::string&>() != shell.bridge_token) {
    invoke.reply(CommandReply{CommandReply::Kind::Error, std::string(kNotMainFrame)});
    return TRUE;
  }
  invoke.name = message["name"].get<std::string>();
  if (startup_marks_enabled()) {
    // Each command of the page with the moments it was asked for and answered.
    mark_startup("command-asked " + invoke.name);
    invoke.reply = [inner = std::move(invoke.reply), name = invoke.name](CommandReply r) {
      mark_startup("command-answered " + name);
      inner(std::move(r));
    };
  }
  if (message.contains("bytes") && message["bytes"].is_string()) {
    gsize size = 0;
    guchar* raw = g_base64_decode(message["bytes"].get_ref<const std::string&>().c_str(), &size);
    invoke.payload.raw = true;
    invoke.payload.bytes.assign(reinterpret_cast<const char*>(raw), size);
    g_free(raw);
  } else if (message.contains("args")) {
    invoke.payload.value = std::move(message["args"]);
  } else {
    invoke.payload.value = json::Value::object();
  }

  const PageCaller caller{"main", "main", page_origin(shell.view)};
  const auto to_lane = [&shell](CommandInvoke& inv) {
    if (!has_command(inv.name)) return false;
    const bool beside = inv.name == "keep_recovery_draft" || inv.name == "discard_recovery_draft";
    auto run = [&shell, inv = std::move(inv)]() mutable {
      // With the marks on, the moment a command leaves the lane's queue:
      // set against its "asked" and "answered" marks it tells the wait apart
      // from the work.
      if (startup_marks_enabled()) mark_startup("command-started " + inv.name);
      CommandHost host{*shell.state, shell.handle};
      invoke_handler(host, inv);
    };
    // Unsaved text kept as the window ends (a logout, a kill) must not wait
    // behind a long command of the lane: its store is its own, no other
    // command reads or writes it.
    post_to_lane(beside ? shell.drafts : shell.commands, std::move(run));
    return true;
  };
  route_page_call(shell.service_table, to_lane, caller, shell.context->authority.grants, invoke);
  return TRUE;
}

void on_test_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  std::ofstream out(shell.test_report, std::ios::app);
  out << text << "\n";
  g_free(text);
}

}  // namespace

void install_bridge(Shell& shell, WebKitUserContentManager* manager) {
  shell.bridge_token = uuid_v4_simple();
  WebKitUserScript* script = webkit_user_script_new(bridge_script(shell.bridge_token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::velna", G_CALLBACK(on_invoke), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "velna", nullptr);

  if (!shell.test_report.empty()) {
    WebKitUserScript* flag = webkit_user_script_new("window.__VELNA_SELF_TEST__ = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, flag);
    webkit_user_script_unref(flag);
    g_signal_connect(manager, "script-message-received::velnaTest", G_CALLBACK(on_test_report), &shell);
    webkit_user_content_manager_register_script_message_handler(manager, "velnaTest");
  }

  shell.handle.emit = [&shell](std::string_view event, std::string_view payload) {
    on_main_thread([&shell, event = std::string(event), payload = std::string(payload)] {
      emit_to_page(shell, event, payload);
    });
  };
}

void emit_to_page(Shell& shell, std::string_view event, std::string_view payload_json) {
  if (!shell.view) return;
  // Both travel as JSON string literals, so no payload can change the script.
  const std::string script = "window.__velnaDispatch && window.__velnaDispatch(" +
                             json_dump(json::Value(std::string(event))) + ", JSON.parse(" +
                             json_dump(json::Value(std::string(payload_json))) + "));";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velna
