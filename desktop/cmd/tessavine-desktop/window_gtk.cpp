/*
 * Wraps a GTK top-level window and the WebKit web view inside it behind the Window interface.
 * NewWindow starts GTK, builds both widgets, sets developer extras and puts the view in the
 * window. The "destroy" signal clears both pointers and quits a running main loop, so methods that
 * check the pointers then do nothing (Bind returns an error instead). Bind registers a script
 * message handler, keeps the callback in bound_, and injects a page function through Init.
 * Dispatch moves closures onto the GLib idle queue, where the UI loop runs them.
 */
#include <map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.h"
#include "base/fs.h"
#include "window.h"

namespace tv::desktop {
namespace {

class GtkWebWindow : public Window {
 public:
  GtkWebWindow(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {
    // this is passed as signal data, so the object must be alive whenever the widget is destroyed.
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  }
  // gtk_widget_destroy emits "destroy" at once, so OnDestroy clears the pointers while this object
  // still exists.
  ~GtkWebWindow() override { Destroy(); }

  void SetTitle(const std::string& title) override {
    if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  void SetSize(int width, int height) override {
    if (window_ == nullptr) return;
    // Default size covers a window not yet shown; resize covers one already on screen.
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }
  void SetHtml(const std::string& html) override {
    if (view_ != nullptr) webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }
  void Navigate(const std::string& url) override {
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  }
  void Init(const std::string& script) override {
    if (view_ == nullptr) return;
    // Injected at document start in the top frame only, so the script is in place before page
    // scripts run; the content manager keeps its own reference, hence the unref.
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), s);
    webkit_user_script_unref(s);
  }
  base::Error Bind(const std::string& name, std::function<void(int)> fn) override {
    if (view_ == nullptr) return base::Error::New("the window is gone");
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
    // Registration fails for a name already registered, so a slot a signal still points to is not
    // replaced below.
    if (!webkit_user_content_manager_register_script_message_handler(ucm, name.c_str())) {
      return base::Errorf("could not register the page function %s", name);
    }
    // The function lives behind a unique_ptr so its address stays fixed as the map grows; the
    // signal handler gets that raw address.
    auto& slot = bound_[name];
    slot = std::make_unique<std::function<void(int)>>(std::move(fn));
    const std::string signal = "script-message-received::" + name;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnMessage), slot.get());
    // The page function posts its step to the handler of the same name.
    Init("window." + name + " = function (step) { window.webkit.messageHandlers." + name +
         ".postMessage(Number(step) | 0); return Promise.resolve(); };");
    // The page function comes from a user script, which applies to page loads that start after
    // this call.
    return {};
  }
  void Dispatch(std::function<void()> fn) override {
    // The main context's idle queue is safe to add to from any thread.
    auto* boxed = new std::function<void()>(std::move(fn));
    // The destroy notify deletes the box after its single run, since the callback returns
    // G_SOURCE_REMOVE.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void Run() override {
    if (window_ == nullptr) return;
    gtk_widget_show_all(window_);
    // Blocks until OnDestroy calls gtk_main_quit.
    gtk_main();
  }
  void Destroy() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }
  void* NativeHandle() override { return window_; }

 private:
  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    // Quits only a running loop, so a destroy before Run calls no gtk_main_quit.
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer fn) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page function posts Number(step)|0, so a non-number means some other poster and is
    // dropped.
    if (!jsc_value_is_number(value)) return;
    (*static_cast<std::function<void(int)>*>(fn))(jsc_value_to_int32(value));
  }

  GtkWidget* window_;
  WebKitWebView* view_;
  std::map<std::string, std::unique_ptr<std::function<void(int)>>> bound_;
};

}  // namespace

base::Result<std::unique_ptr<Window>> NewWindow(bool developer_tools) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string display = base::Getenv("DISPLAY");
    // DISPLAY may be empty; it is still quoted in the message.
    return base::Errorf("cannot open display %q", display);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return base::Error::New("cannot create a GTK window");
  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
    // The window is destroyed so a failed view leaves nothing behind.
    gtk_widget_destroy(window);
    return base::Error::New("cannot create a WebKitGTK web view");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, developer_tools ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  // The window now holds the view; the returned object owns the window.
  return std::unique_ptr<Window>(new GtkWebWindow(window, WEBKIT_WEB_VIEW(view)));
}

}  // namespace tv::desktop
