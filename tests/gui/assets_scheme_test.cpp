// Pages served through the asset scheme in a real WebKitGTK web view: the policy
// header is enforced (nonces and hash sources admit exactly their scripts) and the
// mail page finds the vendored sanitiser.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "gui_support/main_loop.hpp"
#include "lib/app_context.hpp"
#include "lib/assets.hpp"
#include "core_v2/sha256.hpp"
#include "util/base64.hpp"

namespace {

// What the request callback needs. WebKit gets a bare pointer to it and the table is only pointed
// to, so both must outlive the Browser.
struct Served {
  const app::assets::AssetTable* table;
  std::string csp;
};

// Answers one request of the page from the table: any status but 200 becomes a load error,
// anything else a response with the resolved body, type and headers, which is how the policy
// reaches the web view.
void on_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* s = static_cast<Served*>(data);
  const app::assets::Response r = app::assets::resolve(*s->table, webkit_uri_scheme_request_get_uri(req), s->csp);
  if (r.status != 200) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "absent");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // g_bytes_new copies the body, so the stream stays valid after r is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& h : r.headers) soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// A web view in an offscreen window with its own ephemeral context, so no website data is kept on
// disk between runs.
class Browser {
 public:
  explicit Browser(Served* served) {
    ctx_ = webkit_web_context_new_ephemeral();
    // The scheme must be registered before the first load. The null destroy callback leaves served
    // with the caller.
    webkit_web_context_register_uri_scheme(ctx_, "pellmora-app", on_request, served, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "pellmora-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "pellmora-app");
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx_));
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  ~Browser() {
    gtk_widget_destroy(window_);
    g_object_unref(ctx_);
  }

  // Starts the load and runs the main loop until it ends. WebKit also emits WEBKIT_LOAD_FINISHED
  // after a failed load, so a test must still check the page's content.
  void load(const std::string& uri) {
    bool done = false;
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                                         if (ev == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                       }),
                                       &done);
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(pm_test::attendre([&] { return done; })) << "web view did not answer in time";
    g_signal_handler_disconnect(view_, id);
  }

  // Evaluates an expression in the page and gives its value as text.
  std::string eval(const std::string& js) { return pm_test::evaluer(view_, js); }

 private:
  WebKitWebContext* ctx_;
  WebKitWebView* view_;
  GtkWidget* window_;
};

std::vector<std::uint8_t> compress(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  // Goes in as the room available and comes out as the size written, to which the buffer is then
  // cut.
  size_t len = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &len, out.data());
  out.resize(len);
  return out;
}

class AssetScheme : public ::testing::Test {
 protected:
  // GTK must be initialised before any widget is made; once for the suite is enough.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

TEST_F(AssetScheme, PolicyHeaderAdmitsOnlyNoncedAndHashedInlineScripts) {
  // The hash covers the exact text between the script tags, so the page and the digest are built
  // from this one string; a single added space would make them differ.
  const std::string hashed = "window.hashed = 'yes';";
  const std::string page =
      "<!DOCTYPE html><html><head>"
      "<script>window.plain = 'yes';</script>"
      "<script nonce=\"__PM_SCRIPT_NONCE__\">window.nonced = 'yes';</script>"
      "<script>" + hashed + "</script>"
      "</head><body>fixture</body></html>";
  auto stream = compress(page);
  const auto digest = mail_v2::sha256::sha256(hashed);
  // A policy hash source is the base64 of the raw digest bytes, not of their hex form, and its
  // single quotes are part of the syntax.
  const std::string source = "'sha256-" + util::base64_encode(digest.data(), digest.size()) + "'";
  // Only a view of source, which must therefore live as long as the table is used.
  const std::string_view sources[] = {source};
  const app::assets::Entry entries[] = {{"/index.html", stream}};
  const app::assets::PageHashes hashes[] = {{"/index.html", sources}};
  const app::assets::AssetTable table{entries, hashes};
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  Served served{&table, ctx->csp};

  Browser b(&served);
  b.load("pellmora-app://localhost/");
  // Checked first because a page that was never served would also leave window.plain undefined.
  EXPECT_EQ(b.eval("document.body.textContent"), "fixture");
  EXPECT_EQ(b.eval("String(window.plain)"), "undefined");
  EXPECT_EQ(b.eval("String(window.nonced)"), "yes");
  EXPECT_EQ(b.eval("String(window.hashed)"), "yes");
}

TEST_F(AssetScheme, MailPageLoadsWithTheVendoredSanitiser) {
  auto ctx = app::build_context();
  ASSERT_TRUE(ctx);
  // Declared before the Browser, and so destroyed after it, as the callback reads it.
  Served served{ctx->assets, ctx->csp};
  Browser b(&served);
  b.load(std::string(app::assets::kStartPage));
  EXPECT_EQ(b.eval("document.title"), "Pellmora Mail");
  EXPECT_EQ(b.eval("document.documentElement.lang"), "fr-CH");
  // Without any bridge the page starts into the onboarding screen.
  EXPECT_EQ(b.eval("document.body.dataset.mode"), "onboarding");
  // The typeof test gives 'absent' for a missing script instead of raising a ReferenceError.
  EXPECT_EQ(b.eval("typeof DOMPurify === 'function' ? DOMPurify.version : 'absent'"), "2.5.9");
  // The event handler is dropped while both elements stay; the quotes around x come from writing
  // the parsed tree back as HTML.
  EXPECT_EQ(b.eval("DOMPurify.sanitize('<img src=x onerror=alert(1)><b>ok</b>')"), "<img src=\"x\"><b>ok</b>");
}

}  // namespace
