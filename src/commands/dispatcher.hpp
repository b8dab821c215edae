#pragma once
// The command surface: one call of the page as the dispatcher receives it,
// and the dispatcher that hands it to its command.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "records/json/codec.hpp"
#include "state/app_state.hpp"

namespace velna {

// What a command body needs of the front end that hosts it (the window shell
// or velna-cli): events to the page and the application's resource folder.
struct AppHandle {
  // Sends an event to every window; the payload is compact JSON text.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  std::filesystem::path resource_dir;
};

struct CommandPayload {
  bool raw = false;   // a raw byte payload instead of JSON
  json::Value value;  // the JSON payload (an object of camelCase arguments)
  std::string bytes;  // the raw payload
};

struct CommandReply {
  enum class Kind { Json, Raw, Error };
  Kind kind = Kind::Json;
  std::string body;       // compact JSON text, raw bytes, or the error text
  bool streamed = false;  // Json only: the text went through the invoke's stream, the body is empty
};

// Takes exactly one reply; it may be called from any thread.
using ReplyHandle = std::function<void(CommandReply)>;

// Takes a JSON reply's text piece by piece, in order; false when the reader
// is gone (the rest is then not made).
using ReplyStream = std::function<bool(std::string_view piece)>;

struct CommandInvoke {
  std::string name;
  CommandPayload payload;
  ReplyHandle reply;
  // Set by a front end that passes replies straight on (velna-cli printing
  // to standard output). A command whose reply can be very large may write
  // its text through it and then reply {Json, "", streamed}; any other
  // command, and every error, replies as usual.
  ReplyStream stream = {};
};

struct CommandHost {
  AppState& state;
  AppHandle& app;
};

// Hands the invoke to the command of that name and returns true; the command
// answers it (at once, or later for an asynchronous one). Returns false when
// no command has that name; the invoke is then unanswered.
bool invoke_handler(CommandHost& host, CommandInvoke& invoke);

// Whether a command has that name (invoke_handler would take it).
bool has_command(std::string_view name);

// The names of every command the dispatcher answers, sorted.
std::vector<std::string> command_names();

// What the front end answers when invoke_handler returned false.
std::string command_not_found_text(std::string_view name);

}  // namespace velna
