/*
 * Subscribes handlers to bus subjects and publishes plain messages. The bus methods wrap the
 * user's function in a handler and pass it to Subscription::Start, which registers the new object
 * itself as the client's callback argument. SubscribeOnce and QueueSubscribe share subscribeOption
 * and differ in the queue group and in whether the first usable message ends the subscription.
 */
#include "comm/nats_sub.hpp"

#include "comm/nats.hpp"
#include "comm/nats_callbacks.hpp"
#include "util/console.hpp"

namespace wren::comm {

Result<SubscriptionPtr> Subscription::Start(natsConnection* nc, const std::string& subject, const std::string& queue,
                                            Handler handler) {
    auto s = std::make_shared<Subscription>(Key{}, std::move(handler));
    // A message can arrive on a delivery thread before sub_ is stored. Holding the lock until then
    // makes a handler's Unsubscribe or Get wait; without it, Unsubscribe could find sub_ empty and
    // return false.
    const std::lock_guard lk(s->mu_);
    natsSubscription* raw = nullptr;
    const natsStatus st = queue.empty()
                              ? natsConnection_Subscribe(&raw, nc, subject.c_str(), NatsHandlers::onSubMsg, s.get())
                              : natsConnection_QueueSubscribe(&raw, nc, subject.c_str(), queue.c_str(),
                                                              NatsHandlers::onSubMsg, s.get());
    if (st != NATS_OK) return Fail(FromNats(st));
    s->sub_.reset(raw);
    // Refused only when the subscription is closed already: no handler call is left then.
    if (natsSubscription_SetOnCompleteCB(raw, NatsHandlers::onSubComplete, &s->done_) != NATS_OK) s->done_.Fire();
    return s;
}

bool Subscription::Unsubscribe() {
    const std::lock_guard lk(mu_);
    // One caller at most gets true, even when several race, and a one-time handler relies on that
    // to run once. sub_ is not cleared here, so Get still returns the pointer afterwards.
    if (removed_ || !sub_) return false;
    removed_ = true;
    (void)natsSubscription_Unsubscribe(sub_.get());
    return true;
}

natsSubscription* Subscription::Get() const {
    const std::lock_guard lk(mu_);
    return sub_.get();
}

Status NatsBus::Publish(const std::string& topic, std::string_view data) {
    const natsStatus s = natsConnection_Publish(nc_.get(), topic.c_str(), data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return Fail(FromNats(s));
    return {};
}

Status NatsBus::PublishObj(const std::string& topic, const JsonValue& obj) {
    // An encoding failure is not checked: the message is then empty.
    return Publish(topic, obj.Encoded() ? std::string_view(*obj.Encoded()) : std::string_view());
}

Result<SubscriptionPtr> NatsBus::Subscribe(const std::string& topic, std::function<void(const NatsMsg&)> handler) {
    auto sub = Subscription::Start(
        nc_.get(), topic, "",
        [h = std::move(handler)](Subscription&, natsConnection*, const NatsMsg& m) { GuardCallback([&] { h(m); }); });
    if (!sub) return sub;
    keep(*sub);
    return sub;
}

Result<CancelSubscribe> NatsBus::SubscribeOnce(const SubOption* opt) { return subscribeOption(opt, true); }

Result<CancelSubscribe> NatsBus::QueueSubscribe(const SubOption* opt) { return subscribeOption(opt, false); }

Result<CancelSubscribe> NatsBus::subscribeOption(const SubOption* opt, bool once) {
    // Captures opt by pointer, so the option must outlive the subscription.
    auto handler = [opt, once](Subscription& self, natsConnection* nc, const NatsMsg& msg) {
        GuardCallback([&] {
            std::unique_ptr<Receiver> rc;
            if (opt->Obj) {
                auto decoded = DecodeReceiver(opt->Obj, msg.Data());
                if (!decoded) {
                    // Decoding comes before the removal below, so a bad payload does not use up a
                    // one-time subscription.
                    Terminate(nc, msg);
                    console::Println(opt->Sub, " payload parse msg err", decoded.error());
                    return;
                }
                rc = std::move(*decoded);
            }
            // Only the message that removed the subscription goes on; one cancelled meanwhile does not.
            if (once && !self.Unsubscribe()) return;
            if (!opt->Call) return;
            if (auto v = opt->Call(rc.get(), msg)) {
                (void)Respond(nc, msg, v->Encoded() ? std::string_view(*v->Encoded()) : std::string_view());
            }
        });
    };
    // A one-time subscription joins no queue group and gets its own copy of a message; otherwise
    // the members of "<subject>.queue" share the messages, one member for each.
    auto sub = Subscription::Start(nc_.get(), opt->Sub, once ? std::string() : QueueOf(opt->Sub), std::move(handler));
    if (!sub) return Fail(sub.error());
    keep(*sub);
    // The handle shares ownership of the subscription, so it stays usable for as long as the
    // caller holds it; repeated calls do nothing more.
    return CancelSubscribe([s = *sub] { s->Unsubscribe(); });
}

}  // namespace wren::comm
