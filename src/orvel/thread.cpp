// The Python classes StringThread and TokenizedThread, and the thread operations behind them.
#include "orvel/thread.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <nanobind/stl/string.h>

#include "fenmoor/fragment_dict.hpp"
#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "orvel/blocking.hpp"
#include "orvel/errors.hpp"
#include "orvel/gc_slots.hpp"
#include "orvel/thread_json.hpp"
#include "quillet/debug.hpp"

namespace nb = nanobind;

namespace orvel {

// ---- thread operations --------------------------------------------------------------------------

TokenizedRecipeTurn TokenizedRecipeTurn::assistant_reply(std::vector<std::uint32_t> tokens, std::string text) {
  // Nothing here checks that the tokens and the text say the same, so the caller must pass a
  // matching pair.
  return {fenmoor::TokenizedTurn::assistant(std::move(tokens)), fenmoor::Turn::assistant(std::move(text))};
}

// Takes the pairs by value so that their strings can be moved into the turns. Every turn gets
// untrained_weight, assistant turns included, unlike those added by append_assistant(); a recipe
// that wants them trained has to reweigh the thread.
StringThreadValue thread_from_text_pairs(std::vector<std::pair<std::string, std::string>> pairs) {
  StringThreadValue thread;
  thread.turns.reserve(pairs.size());
  for (auto& [role, text] : pairs)
    thread.turns.emplace_back(fenmoor::Turn::make(std::move(role), std::move(text)), untrained_weight);
  return thread;
}

// The separator goes only between fragments: "a", an image and "b" joined with a space give "a
// <|image|> b". A turn without fragments gives an empty string. The image itself is lost, so the
// result cannot be turned back into the turn.
std::string render_turn(const fenmoor::Turn& turn, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < turn.content.size(); ++i) {
    if (i) out += separator;
    const auto* text = std::get_if<std::string>(&turn.content[i]);
    out += text ? *text : "<|image|>";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> rendered_turns(const StringThreadValue& thread) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(thread.turns.size());
  for (const auto& [turn, weight] : thread.turns) out.emplace_back(turn.role, render_turn(turn));
  return out;
}

// The turns are duplicated, but the metadata is a Python reference, so both records point to the
// same object. Copying it changes a reference count and therefore needs the interpreter lock.
StringThreadWithMetadata copy_thread(const StringThreadWithMetadata& thread) { return thread; }

TokenizedThreadWithMetadata copy_thread(const TokenizedThreadWithMetadata& thread) { return thread; }

namespace {

// This pair of overloads lets the templates below work on both kinds of thread, whose turns keep
// the role in different places.
const std::string& role_of(const fenmoor::Turn& turn) { return turn.role; }
const std::string& role_of(const TokenizedRecipeTurn& turn) { return turn.tokenized.role; }

template <class Turn>
bool is_assistant(const Turn& turn) {
  // The match is exact: "Assistant" does not count.
  return role_of(turn) == "assistant";
}

template <class Thread>
void weight_assistant_turns(Thread& thread) {
  // Overwrites the weight of every turn, whatever it was: system, user, assistant becomes 0, 0, 1,
  // even though append_system() gives its turn trained_weight. Only mult changes; the rest of the
  // weight is kept.
  for (auto& [turn, weight] : thread.turns) weight.mult = is_assistant(turn) ? 1.0f : 0.0f;
}

template <class Thread>
void weight_last_assistant(Thread& thread) {
  // Clears all turns first, so that earlier assistant turns do not keep a weight. User, assistant,
  // user ends as 0, 1, 0: the last assistant turn need not be the last turn. Without an assistant
  // turn the whole thread stays at 0.
  for (auto& [turn, weight] : thread.turns) weight.mult = 0.0f;
  for (auto it = thread.turns.rbegin(); it != thread.turns.rend(); ++it) {
    if (is_assistant(it->first)) {
      it->second.mult = 1.0f;
      return;
    }
  }
}

}  // namespace

// These overloads have plain function types, so that reweighed() and reweighed_tokens() can take
// them as template arguments.
void weight_all_assistant_turns(StringThreadValue& thread) { weight_assistant_turns(thread); }
void weight_all_assistant_turns(TokenizedThreadValue& thread) { weight_assistant_turns(thread); }
void weight_last_assistant_turn(StringThreadValue& thread) { weight_last_assistant(thread); }
void weight_last_assistant_turn(TokenizedThreadValue& thread) { weight_last_assistant(thread); }

namespace {

// ---- argument conversion ------------------------------------------------------------------------

fenmoor::FragmentDict fragment_dict_argument(nb::handle value, const char* argument) {
  // This check has to come first, because nb::borrow<nb::dict>() below does not check the type.
  // Subclasses of dict pass too.
  if (!PyDict_Check(value.ptr())) refuse_type(argument, value, "PyDict");
  fenmoor::FragmentDict dict;
  // The entries are appended in the dict's own order. A key or value that text_argument() refuses
  // ends the whole conversion.
  for (auto [key, item] : nb::borrow<nb::dict>(value))
    dict.emplace_back(text_argument(key, argument), text_argument(item, argument));
  return dict;
}

using RawTurns = std::vector<std::pair<std::string, std::vector<fenmoor::FragmentDict>>>;

// A sequence of (role, [fragment dict, ...]) tuples.
RawTurns raw_turns_argument(nb::handle raw_turns) {
  // The same name is used at every level of nesting, so an error deep inside a fragment is still
  // reported against raw_turns.
  constexpr const char* argument = "raw_turns";
  // Everything is copied into C++ values, so that load_fragments() can work on them without the
  // interpreter lock. An empty list of fragments is kept as a turn without content.
  RawTurns turns;
  for (const nb::object& item : sequence_argument(raw_turns, argument)) {
    auto [role, fragments] = pair_argument(item, argument);
    std::vector<fenmoor::FragmentDict> dicts;
    for (const nb::object& fragment : sequence_argument(fragments, argument))
      dicts.push_back(fragment_dict_argument(fragment, argument));
    turns.emplace_back(text_argument(role, argument), std::move(dicts));
  }
  return turns;
}

// ---- Python values ------------------------------------------------------------------------------

// collections.namedtuple(name, "role content"): a new class on every call, never cached, so
// that a recipe cannot change the tuples of later calls through the class.
nb::object turn_tuple_class(const char* name) {
  return nb::module_::import_("collections").attr("namedtuple")(name, "role content");
}

nb::object uuid_object(const std::optional<quillet::Uuid>& id) {
  // A thread without an id gives None, not an empty string.
  if (!id) return nb::none();
  return text_object(boost::uuids::to_string(*id));
}

nb::dict fragment_object(const fenmoor::TurnContentFragment& fragment) {
  nb::dict out;
  for (const auto& [key, value] : fenmoor::to_dict(fragment)) out[text_object(key)] = text_object(value);
  return out;
}

template <class Record>
nb::object metadata_of(const Record& thread) {
  // The record may hold a null reference, which is no Python object and must not be handed out;
  // Python sees None instead.
  return thread.metadata.is_valid() ? thread.metadata : nb::none();
}

// ---- StringThread -------------------------------------------------------------------------------

void init_string_thread(StringThreadWithMetadata* self, nb::handle turns) {
  // `self` is memory not yet constructed. The turns are converted into a local first, so if that
  // throws, no half-built record is left behind. None and a missing argument both give an empty
  // thread.
  StringThreadValue inner;
  if (!turns.is_none()) inner = thread_from_text_pairs(text_pairs_argument(turns, "turns"));
  new (self) StringThreadWithMetadata{nb::none(), std::move(inner)};
}

StringThreadWithMetadata with_metadata(nb::handle /*cls*/, nb::handle turns, nb::handle metadata) {
  // Here None goes to the conversion like any other value; it is not taken as an empty thread, as
  // it is in the constructor.
  return {nb::borrow(metadata), thread_from_text_pairs(text_pairs_argument(turns, "turns"))};
}

StringThreadWithMetadata from_json(nb::handle json_str) {
  return {nb::none(), value_or_raise(thread_from_json(text_argument(json_str, "json_str")))};
}

using FragmentsResult = quillet::Result<StringThreadValue, std::string>;

// Runs on the pool for blocking work, without the interpreter lock: one fragment after the
// other, so that the content's order never depends on download timing.
FragmentsResult load_fragments(const RawTurns& raw, const fenmoor::ImageLimits& limits,
                               const std::atomic<bool>& cancelled) {
  // The thread is returned only when every fragment has loaded; the first failure drops all the
  // turns built so far.
  StringThreadValue thread;
  for (const auto& [role, dicts] : raw) {
    fenmoor::Turn turn{role, {}};
    for (const auto& dict : dicts) {
      // Checked before each fragment, and the flag is also passed to from_dict(), so that a
      // cancellation can reach a fragment already being loaded.
      if (cancelled.load()) return FragmentsResult(std::string("cancelled"));  // nobody reads it
      auto fragment = fenmoor::from_dict(dict, &cancelled, limits);
      if (!fragment) return FragmentsResult(std::move(fragment).error());
      turn.content.push_back(std::move(*fragment));
    }
    thread.turns.emplace_back(std::move(turn), untrained_weight);
  }
  return FragmentsResult(std::move(thread));
}

// The limits on image loads, read from the environment at each call (here, where the interpreter
// lock keeps Python from changing the environment meanwhile). A bad value is a ValueError.
fenmoor::ImageLimits image_limits() {
  auto limits = fenmoor::image_limits_from_environment();
  // Raised while from_fragments() is being called, before any work is queued.
  if (!limits) throw nb::value_error(limits.error().text.c_str());
  return *limits;
}

nb::object from_fragments(nb::handle raw_turns, nb::handle metadata) {
  // Both captures are filled here, on the caller's thread with the interpreter lock held. Bad
  // arguments and bad limits therefore raise at the call, not when the result is awaited.
  auto work = [raw = raw_turns_argument(raw_turns), limits = image_limits()](const std::atomic<bool>& cancelled) {
    return load_fragments(raw, limits, cancelled);
  };
  // The metadata goes through blocking_awaitable() and comes back as kept_metadata. Neither lambda
  // captures a Python object, whose reference count may change only under the interpreter lock.
  auto convert = [](FragmentsResult&& result, nb::handle kept_metadata) -> nb::object {
    if (!result) raise(RecipeError::http(std::move(result).error()));
    return nb::cast(StringThreadWithMetadata{nb::borrow(kept_metadata), std::move(*result)});
  };
  return blocking_awaitable<FragmentsResult>("from_fragments", "StringThread.from_fragments", std::move(work),
                                             std::move(convert), metadata);
}

// Only the inner thread is written. Metadata is left out, so a thread read back with from_json()
// has None there.
std::string to_json(const StringThreadWithMetadata& self) { return value_or_raise(thread_to_json(self.inner)); }

// Gives a new record and leaves `self` as it was, so a recipe can branch several threads from one
// prefix. Each call copies all the earlier turns, so building a long thread this way costs more
// with every turn.
StringThreadWithMetadata appended(const StringThreadWithMetadata& self, fenmoor::Turn turn,
                                  fenmoor::TurnWeight weight) {
  StringThreadWithMetadata copy = copy_thread(self);
  copy.inner.turns.emplace_back(std::move(turn), weight);
  return copy;
}

StringThreadWithMetadata append_user(const StringThreadWithMetadata& self, nb::handle content) {
  return appended(self, fenmoor::Turn::user(text_argument(content, "content")), untrained_weight);
}

StringThreadWithMetadata append_assistant(const StringThreadWithMetadata& self, nb::handle content) {
  return appended(self, fenmoor::Turn::assistant(text_argument(content, "content")), trained_weight);
}

StringThreadWithMetadata append_system(const StringThreadWithMetadata& self, nb::handle content) {
  // System turns start with trained_weight, as assistant turns do, whereas user and tool turns do
  // not. Either of the reweighing methods sets them back to 0.
  return appended(self, fenmoor::Turn::system(text_argument(content, "content")), trained_weight);
}

StringThreadWithMetadata append_tool(const StringThreadWithMetadata& self, nb::handle content) {
  return appended(self, fenmoor::Turn::tool(text_argument(content, "content")), untrained_weight);
}

bool ends_with_assistant(const StringThreadValue& thread) {
  // The emptiness test must come first, since back() on an empty vector is undefined.
  return !thread.turns.empty() && is_assistant(thread.turns.back().first);
}

// The prompt of a reply: every turn but a final assistant turn.
nb::list messages(const StringThreadWithMetadata& self) {
  const auto& turns = self.inner.turns;
  // Cannot go below zero, because ends_with_assistant() is false for an empty thread. User,
  // assistant gives 1 message; user, assistant, user gives all 3. Of two assistant turns at the
  // end only the second is left out.
  std::size_t count = turns.size() - (ends_with_assistant(self.inner) ? 1 : 0);
  nb::list out;
  for (std::size_t i = 0; i < count; ++i)
    out.append(nb::make_tuple(text_object(turns[i].first.role), text_object(render_turn(turns[i].first))));
  return out;
}

nb::object completion(const StringThreadWithMetadata& self) {
  // The counterpart of messages(): it gives the very turn that messages() leaves out, or None when
  // there is none. Its fragments are joined with a space, not with render_turn()'s default
  // separator.
  if (!ends_with_assistant(self.inner)) return nb::none();
  return text_object(render_turn(self.inner.turns.back().first, " "));
}

std::string last_content(const StringThreadWithMetadata& self) {
  if (self.inner.turns.empty()) raise(RecipeError::empty_thread());
  const auto& content = self.inner.turns.back().first.content;
  // Stricter than completion(): the last turn, whatever its role, must hold exactly one fragment
  // and that must be text. Two text fragments are refused, not joined, and so is a turn without
  // fragments.
  const std::string* text = content.size() == 1 ? std::get_if<std::string>(&content.front()) : nullptr;
  if (!text) raise(RecipeError::non_string_fragment());
  return *text;
}

nb::list string_turns(const StringThreadWithMetadata& self) {
  // Made once per call, so all turns of one list share a class while two calls give different
  // ones. Turns from separate calls still compare equal, as namedtuples compare like plain tuples.
  nb::object string_turn = turn_tuple_class("StringTurn");
  nb::list out;
  for (const auto& [role, text] : rendered_turns(self.inner))
    out.append(string_turn(text_object(role), text_object(text)));
  return out;
}

nb::list fragments(const StringThreadWithMetadata& self) {
  // The result has the shape that from_fragments() takes as raw_turns: pairs of a role and a list
  // of dicts. Unlike get_turns(), it keeps the fragments of a turn apart.
  nb::list out;
  for (const auto& [turn, weight] : self.inner.turns) {
    nb::list dicts;
    for (const auto& fragment : turn.content) dicts.append(fragment_object(fragment));
    out.append(nb::make_tuple(text_object(turn.role), dicts));
  }
  return out;
}

template <void (*Reweigh)(StringThreadValue&)>
StringThreadWithMetadata reweighed(const StringThreadWithMetadata& self) {
  // The weights are changed on the copy, so the thread the method was called on keeps its own.
  StringThreadWithMetadata copy = copy_thread(self);
  Reweigh(copy.inner);
  return copy;
}

// Turns with role and fragments; weights and metadata stay out of it.
std::string string_repr(const StringThreadWithMetadata& self) {
  std::string out = "StringThreadWithMetadata(turns=[";
  for (std::size_t t = 0; t < self.inner.turns.size(); ++t) {
    const fenmoor::Turn& turn = self.inner.turns[t].first;
    // The first turn opens without a comma: t is 0 there, which counts as false.
    out += t ? ", (" : "(";
    quillet::debug::append_quoted(out, turn.role);
    out += ", [";
    for (std::size_t f = 0; f < turn.content.size(); ++f) {
      if (f) out += ", ";
      if (const auto* text = std::get_if<std::string>(&turn.content[f])) {
        out += "Text(";
        quillet::debug::append_quoted(out, *text);
        out += ")";
      } else {
        out += "DynamicImage";
      }
    }
    out += "])";
  }
  // The metadata is printed as dots, so no foreign __repr__ runs, even when the metadata refers
  // back to this thread.
  return out + "], metadata=...)";
}

// ---- TokenizedThread ----------------------------------------------------------------------------

nb::list tokenized_turns(const TokenizedThreadWithMetadata& self) {
  // Shows the role and the tokens only; the text kept beside them in each turn is not part of the
  // result.
  nb::object tokenized_turn = turn_tuple_class("TokenizedTurn");
  nb::list out;
  for (const auto& [turn, weight] : self.inner.turns)
    out.append(tokenized_turn(text_object(turn.tokenized.role), token_list(turn.tokenized.content)));
  return out;
}

nb::list last_tokens(const TokenizedThreadWithMetadata& self) {
  // An empty thread is an error here, whereas len_last_turn() answers 0 for it.
  if (self.inner.turns.empty()) raise(RecipeError::empty_thread());
  return token_list(self.inner.turns.back().first.tokenized.content);
}

std::size_t len_last_turn(const TokenizedThreadWithMetadata& self) {
  return self.inner.turns.empty() ? 0 : self.inner.turns.back().first.tokenized.content.size();
}

template <void (*Reweigh)(TokenizedThreadValue&)>
TokenizedThreadWithMetadata reweighed_tokens(const TokenizedThreadWithMetadata& self) {
  TokenizedThreadWithMetadata copy = copy_thread(self);
  Reweigh(copy.inner);
  return copy;
}

std::string tokenized_repr(const TokenizedThreadWithMetadata& self) {
  return "TokenizedThreadWithMetadata(turns=" + std::to_string(self.inner.turns.size()) + ", metadata=...)";
}

// ---- shared members -----------------------------------------------------------------------------

template <class Record>
nb::object& metadata_reference(Record& thread) {
  // The garbage collection slots reach the record's Python reference through this function.
  // Metadata can refer back to its own thread, a cycle that reference counting alone would never
  // free.
  return thread.metadata;
}

template <class Record>
constexpr PyType_Slot* gc_slots = held_reference_slots<Record, &metadata_reference<Record>>;

// `thread.metadata`: the stored object itself; assignable, never deletable. Deleting says
// "can't delete attribute" on every Python version, not the newer "has no deleter".
template <class Record>
void bind_metadata(nb::class_<Record>& cls) {
  // The getter goes through metadata_of(), so a null reference reads as None. The setter replaces
  // the reference in this record only; copies made earlier keep the old object.
  cls.def_prop_rw(
      "metadata", [](const Record& self) { return metadata_of(self); },
      [](Record& self, nb::object value) { self.metadata = std::move(value); }, nb::arg("value").none());
  nb::object deleter = nb::cpp_function([](nb::handle) { throw nb::attribute_error("can't delete attribute"); });
  // deleter() does not change the property but returns a new one with the same getter and setter,
  // so the result has to be stored over the first.
  nb::setattr(cls, "metadata", cls.attr("metadata").attr("deleter")(deleter));
}

template <class Record>
nb::object record_uuid(const Record& self) {
  return uuid_object(self.inner.uuid);
}

}  // namespace

// Arguments arrive as plain handles, None included: the conversions above check them and word
// their own TypeErrors.
void bind_threads(nb::module_& m) {
  using S = StringThreadWithMetadata;
  // The class is final, so there are no Python subclasses, and with_metadata() can ignore its cls
  // and build this type directly.
  nb::class_<S> string_thread(m, "StringThread", nb::is_final(), nb::type_slots(gc_slots<S>));
  string_thread
      .def("__init__", &init_string_thread, nb::arg("turns").none() = nb::none())
      .def_static("from_json", &from_json, nb::arg("json_str").none())
      .def_static("from_fragments", &from_fragments, nb::arg("raw_turns").none(), nb::arg("metadata").none())
      .def("to_json", &to_json)
      .def("user", &append_user, nb::arg("content").none())
      .def("assistant", &append_assistant, nb::arg("content").none())
      .def("system", &append_system, nb::arg("content").none())
      .def("tool", &append_tool, nb::arg("content").none())
      .def("messages", &messages)
      .def("completion", &completion)
      .def("last_content", &last_content)
      .def("get_turns", &string_turns)
      .def("get_fragments", &fragments)
      .def("with_weight_all_assistant_turns", &reweighed<&weight_all_assistant_turns>)
      .def("with_weight_last_assistant_turn", &reweighed<&weight_last_assistant_turn>)
      .def("uuid", &record_uuid<S>)
      .def("__repr__", &string_repr);
  nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
  // Wrapped in Python's own classmethod, which passes the class as first argument; that is why the
  // function has a cls parameter it does not use.
  nb::setattr(string_thread, "with_metadata",
              classmethod(nb::cpp_function(&with_metadata, nb::name("with_metadata"), nb::arg("cls"),
                                           nb::arg("turns").none(), nb::arg("metadata").none())));
  bind_metadata(string_thread);

  using T = TokenizedThreadWithMetadata;
  // No __init__ is bound, so Python code cannot construct this class; its instances come from C++.
  nb::class_<T> tokenized_thread(m, "TokenizedThread", nb::is_final(), nb::type_slots(gc_slots<T>));
  // Both names are bound to the same function, and `turns` is a method to be called, not a
  // property.
  tokenized_thread.def("turns", &tokenized_turns)
      .def("get_turns", &tokenized_turns)
      .def("last_content", &last_tokens)
      .def("len_last_turn", &len_last_turn)
      .def("with_weight_all_assistant_turns", &reweighed_tokens<&weight_all_assistant_turns>)
      .def("with_weight_last_assistant_turn", &reweighed_tokens<&weight_last_assistant_turn>)
      .def("uuid", &record_uuid<T>)
      .def("__repr__", &tokenized_repr);
  bind_metadata(tokenized_thread);
}

}  // namespace orvel
