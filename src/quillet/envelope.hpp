// The envelopes that wrap every message on a connection, generic over the protocol's roles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "quillet/describe.hpp"

namespace quillet {

// A body with the id of the request it belongs to.
template <class B>
struct BodyWithId {
  std::uint64_t id = 0;
  B body{};
  friend bool operator==(const BodyWithId&, const BodyWithId&) = default;
};

template <class B>
constexpr auto describe_wire(const BodyWithId<B>*) {
  using S = BodyWithId<B>;
  return record<S>("BodyWithId", QFIELD(S, id), QFIELD(S, body));
}

// One item of a streamed answer; Finish ends the stream of its id.
template <class T>
struct StreamItem : std::variant<T, Unit> {
  using std::variant<T, Unit>::variant;
  static StreamItem finish() { return StreamItem(std::in_place_index<1>); }
  bool is_finish() const { return this->index() == 1; }
};

template <class T>
constexpr auto describe_wire(const StreamItem<T>*) {
  return one_of<StreamItem<T>>("StreamItem", "Item", "Finish");
}

// Client to server. Request and stream request may share a body type, so variants are built
// by index through the named constructors.
template <class Req, class SReq, class CE>
struct ClientMessage : std::variant<BodyWithId<Req>, BodyWithId<SReq>, CE> {
  using Base = std::variant<BodyWithId<Req>, BodyWithId<SReq>, CE>;
  using Base::Base;

  static ClientMessage request(std::uint64_t id, Req body) {
    return ClientMessage(std::in_place_index<0>, BodyWithId<Req>{id, std::move(body)});
  }
  static ClientMessage stream_request(std::uint64_t id, SReq body) {
    return ClientMessage(std::in_place_index<1>, BodyWithId<SReq>{id, std::move(body)});
  }
  static ClientMessage event(CE event) { return ClientMessage(std::in_place_index<2>, std::move(event)); }
};

template <class Req, class SReq, class CE>
constexpr auto describe_wire(const ClientMessage<Req, SReq, CE>*) {
  return one_of<ClientMessage<Req, SReq, CE>>("ClientMessage", "Request", "StreamRequest", "Event");
}

// Server to client; Raw carries a text passed on uninterpreted.
template <class Resp, class SItem, class SE>
struct ServerMessage : std::variant<BodyWithId<Resp>, BodyWithId<StreamItem<SItem>>, SE, std::string> {
  using Base = std::variant<BodyWithId<Resp>, BodyWithId<StreamItem<SItem>>, SE, std::string>;
  using Base::Base;

  static ServerMessage response(std::uint64_t id, Resp body) {
    return ServerMessage(std::in_place_index<0>, BodyWithId<Resp>{id, std::move(body)});
  }
  static ServerMessage stream_response(std::uint64_t id, StreamItem<SItem> item) {
    return ServerMessage(std::in_place_index<1>, BodyWithId<StreamItem<SItem>>{id, std::move(item)});
  }
  static ServerMessage event(SE event) { return ServerMessage(std::in_place_index<2>, std::move(event)); }
  static ServerMessage raw(std::string text) { return ServerMessage(std::in_place_index<3>, std::move(text)); }
};

template <class Resp, class SItem, class SE>
constexpr auto describe_wire(const ServerMessage<Resp, SItem, SE>*) {
  return one_of<ServerMessage<Resp, SItem, SE>>("ServerMessage", "Response", "StreamResponse", "Event", "Raw");
}

// What the consumer of server events receives: a decoded event or a raw text.
template <class E>
struct MessageOrRaw : std::variant<E, std::string> {
  using Base = std::variant<E, std::string>;
  using Base::Base;
  static MessageOrRaw message(E event) { return MessageOrRaw(std::in_place_index<0>, std::move(event)); }
  static MessageOrRaw raw(std::string text) { return MessageOrRaw(std::in_place_index<1>, std::move(text)); }
};

template <class E>
constexpr auto describe_wire(const MessageOrRaw<E>*) {
  return one_of<MessageOrRaw<E>>("MessageOrRaw", "Message", "Raw");
}

// The body encoding of a connection; its text is the WebSocket subprotocol.
enum class ContentType { Json, Compact };

inline constexpr std::string_view content_type_text(ContentType type) {
  return type == ContentType::Json ? "application/json" : "application/postcard";
}

}  // namespace quillet
