// The desktop notification as a notification server receives it: a scripted
// server (org.freedesktop.Notifications on the private session bus of the test)
// records every Notify call and announces the capabilities each case chooses.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/facilites_gtk.hpp"

namespace {

// Runs a scripted notification server against the notifier from app::notifications_libnotify and
// compares the text that arrives with the text expected. The server's constructor starts a thread
// that connects to the session bus, claims the notification name and then runs a GLib main loop,
// where on_call answers each request. The test thread sets the capabilities, empties the record,
// sends one notification and reads back what was stored. A mutex guards the capability list and
// the record because both threads use them. The server must own the name before a notification is
// sent, so the constructor blocks until setup has ended.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The two strings of one Notify call exactly as they came over the bus, so escaping done by the
// sender is still visible.
struct Shown {
  std::string summary;
  std::string body;
};

// A notification server on its own connection and thread, so the program's
// synchronous calls are answered while they wait.
class FakeNotificationServer {
 public:
  FakeNotificationServer() {
    // Started in the body, not the initialiser list, so the mutex, condition variable and flags
    // declared after thread_ already exist when run() uses them.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotificationServer() {
    // The quit is queued on the server's context and so runs inside its loop. Calling
    // g_main_loop_quit directly could be lost if it came before g_main_loop_run had started, and
    // join() would then hang.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }

  // Read without the lock: run() writes the flag before it sets ready_ under the mutex, and the
  // constructor has waited for that.
  bool owns_name() const { return owns_name_; }
  void set_capabilities(std::vector<std::string> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
  }

 private:
  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus && info) {
      static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that finds the name also finds the
      // object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // If another server already holds the name, the bus answers 3 and the flag stays false,
        // which the test checks first.
        owns_name_ = answer == 1;  // primary owner
        g_variant_unref(r);
      }
    }
    {
      // Set even when the connection or the name request failed; otherwise the constructor would
      // wait for ever.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      // Closing the connection also makes the bus release the name.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    // Runs on the server thread, hence the locks around caps_ and shown_.
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    const std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // "&s" borrows the string from params without copying, so both texts are copied into shown_
      // before the call is answered. Counting from 0, arguments 3 and 4 are the summary and body.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        // Recorded before the reply goes out, so a caller that waited for the reply finds its
        // entry in shown() without polling.
        self->shown_.push_back({summary ? summary : "", body ? body : ""});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
      // CloseNotification ends here; it declares no output, so an empty reply completes it.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  // context_ and loop_ are created and released by run(); the destructor may use them only before
  // join().
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> caps_;
  std::vector<Shown> shown_;
};

// A sender's subject reaches a server that reads markup as escaped text, and a
// server without markup as it was written; the title is plain text either way.
TEST(NotificationMarkup, SubjectsStayTextWhateverTheServerReads) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.owns_name());
  auto notifications = app::notifications_libnotify("pellmora-mail-test");

  const std::string link = R"(<a href="https://x.example/">cliquez ici</a> <img src="file:///etc/hosts">)";
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    std::string title;
    std::string body;
    std::string shown_body;
  };
  // The same body, "x < y & z", is expected as "x &lt; y &amp; z" when "body-markup" is announced
  // and unchanged when only "body" is.
  const std::vector<Case> cases = {
      {"link and local image under body-markup", {"body", "body-markup"}, "Alice <a@x.example>", link,
       "&lt;a href=&quot;https://x.example/&quot;&gt;cliquez ici&lt;/a&gt; &lt;img "
       "src=&quot;file:///etc/hosts&quot;&gt;"},
      {"invalid markup under body-markup", {"body-markup"}, "Bob", "x < y & z", "x &lt; y &amp; z"},
      {"apostrophe and accents under body-markup", {"body", "body-markup"}, "Zo\xC3\xA9",
       "L'\xC3\xA9t\xC3\xA9 > l'hiver", "L&apos;\xC3\xA9t\xC3\xA9 &gt; l&apos;hiver"},
      {"plain text server shows the subject as written", {"body"}, "Bob", "x < y & z", "x < y & z"},
      {"plain subject unchanged", {"body", "body-markup"}, "Nouveau message", "Facture QR", "Facture QR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One notifier serves all the cases, so the fourth, which drops "body-markup" after three that
    // had it, passes only if the current capabilities are honoured.
    server.set_capabilities(c.caps);
    server.clear();
    notifications->notify(c.title, c.body);
    const auto shown = server.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, c.title);
    EXPECT_EQ(shown[0].body, c.shown_body);
  }
}

}  // namespace
