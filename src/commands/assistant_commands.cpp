// The commands of the assistant integration and the update check: the
// connector's status and verdict, the connector extension, the shipped legal
// texts, and the update check (the one asynchronous command here).
#include "assistant/connector_status.hpp"
#include "assistant/extension_install.hpp"
#include "assistant/legal_texts.hpp"
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "updates/update_check.hpp"

namespace velna {
namespace {

// The status as a reply: its record, or null.
struct McpStatusReply {
  std::optional<McpStatus> status;
};
void write_json(json::Writer& w, const McpStatusReply& r) { json::write_json(w, r.status); }

// ok() wraps a plain value as a success, so having no status is answered as null and not as an
// error.
void get_mcp_status_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return ok(McpStatusReply{get_mcp_status(host.state)}); });
}

void clear_mcp_status_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] {
    clear_mcp_status(host.state);
    // An empty Status is success with nothing to return.
    return Status{};
  });
}

void check_mcp_compatibility_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return ok(check_mcp_compatibility(host.state)); });
}

// The call's own result is passed on without ok(), so a failure inside it reaches the caller as
// the command's error.
void install_extension_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return install_extension(host.app.resource_dir); });
}

void reveal_extension_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return reveal_extension(host.app.resource_dir); });
}

// Answers whether the file is there as an ordinary value; absence is not an error.
void has_extension_file_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return ok(extension_file_present(host.app.resource_dir)); });
}

// The text is chosen at compile time, so each instantiation is a plain function with the signature
// the command table takes, and the lambda can use Which without capturing it.
template <LegalText Which>
void legal_text_command(CommandHost& host, CommandInvoke& inv) {
  run_sync(inv, [&host] { return read_legal_text(host.app.resource_dir, Which); });
}

// Whatever payload arrives is ignored.
void check_for_updates_command(CommandHost&, CommandInvoke& inv) {
  // The lambda captures nothing, so work that outlasts this call holds no reference to the host or
  // the invocation. The settings are read when the work runs, not when the command arrives.
  run_async(inv, [] { return check_for_updates(update_check_settings()); });
}

}  // namespace

// The strings are the names callers invoke, so changing one breaks them even though the code still
// compiles. A new legal text needs only another instantiation of legal_text_command here.
void register_assistant_commands(CommandTable& t) {
  t.add("get_mcp_status", get_mcp_status_command);
  t.add("clear_mcp_status", clear_mcp_status_command);
  t.add("check_mcp_compatibility", check_mcp_compatibility_command);
  t.add("install_extension", install_extension_command);
  t.add("reveal_extension", reveal_extension_command);
  t.add("has_extension_file", has_extension_file_command);
  t.add("get_eula_text", legal_text_command<LegalText::Eula>);
  t.add("get_license_text", legal_text_command<LegalText::License>);
  t.add("get_privacy_policy_text", legal_text_command<LegalText::PrivacyPolicy>);
  t.add("get_whats_new", legal_text_command<LegalText::WhatsNew>);
  t.add("check_for_updates", check_for_updates_command);
}

}  // namespace velna
