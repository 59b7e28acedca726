// A network role for menu tests whose far end is the test itself: the events the menu drains
// are pushed by the test, and the commands the menu sends are read back from the queue.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "net/net.h"
#include "net/queue.h"

namespace veltrock::menu::testing {

class LobbyWire {
  public:
    LobbyWire() {
        auto [commands, from_menu] = net::make_queue<net::NetCommand>();
        auto [to_menu, events] = net::make_queue<net::NetEvent>();
        commands_ = std::move(commands);
        from_menu_ = std::move(from_menu);
        to_menu_ = std::move(to_menu);
        events_ = std::move(events);
    }

    // The handle the menu holds (once).
    net::NetHandle handle() {
        return net::NetHandle::over_queues(std::move(commands_), std::move(events_),
                                           std::make_shared<net::PeerRules>());
    }

    void push(net::NetEvent e) { to_menu_.send(std::move(e)); }
    void message(net::WireMsg msg, net::PeerId from = 0) {
        push(net::NetEvent::Message{std::move(msg), from});
    }

    // Everything the menu sent since the last call, oldest first.
    std::vector<net::NetCommand> sent() { return from_menu_.drain(); }
    // The messages of sent() without their addresses.
    std::vector<net::WireMsg> sent_messages() {
        std::vector<net::WireMsg> out;
        for (net::NetCommand& c : sent()) out.push_back(std::move(c.msg));
        return out;
    }
    // Whether the handle was let go of (its Closing is out, or the queue is gone).
    bool closed() {
        for (const net::NetCommand& c : sent())
            if (c.msg.is<net::WireMsg::Closing>()) closed_ = true;
        return closed_ || to_menu_.closed();
    }

  private:
    net::CommandSender commands_;
    net::CommandReceiver from_menu_;
    net::EventSender to_menu_;
    net::EventReceiver events_;
    bool closed_ = false;
};

}  // namespace veltrock::menu::testing
