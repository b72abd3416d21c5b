/*
 * Runs the application window: a GTK toplevel with one web view, and the bridge between the page's
 * scripts and native code. The constructor ties everything to one State, which signal handlers get
 * as a raw pointer, while posted work and dialog answers hold it weakly and so tolerate a window
 * that has gone. Page messages enter through on_script_message, are checked for origin and go to
 * the BridgeChannel; replies come back as scripts run in the bridge's own script world. State has
 * no lock and belongs to the main thread, so run_script and show_service_page post their work
 * there.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

namespace quorlen::shell {

namespace {

// Drops one reference. A GObjectPtr therefore takes over a reference its creator already owns and
// adds none.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// For strings allocated by GLib, which must go back through g_free rather than delete.
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Takes ownership of the posted function. Exceptions stop here because they must not pass through
// GLib's C frames, and the source has to be removed because its data is freed after this one call.
gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  try {
    (*work)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

// Gives an empty string for anything but a script string. Without the type test, a missing
// property would be converted to the text "undefined".
std::string jsc_string(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

// The getter hands over a new reference, which the result owns. A property the object lacks comes
// back as the script value undefined, so callers test the type as well as the pointer.
GObjectPtr<JSCValue> jsc_property(JSCValue* object, const char* name) {
  return GObjectPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

}  // namespace

// An empty result means success; a text is the reason for failure. This GTK call returns false
// without a display, where gtk_init would end the process.
std::optional<std::string> init_toolkit() {
  GError* error = nullptr;
  if (gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) return std::nullopt;
  // The fixed text covers a failure that brings no message or an empty one.
  std::string message = error && error->message && *error->message ? error->message : "cannot open display";
  if (error) g_error_free(error);
  return message;
}

// Callable from any thread. The work is deferred even when posted from the main thread, and it
// runs only while the main loop does. It is moved to the heap because the C callback carries a
// single pointer, which run_posted frees.
void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  // gtk_main_quit needs a running loop, and the window can be destroyed before the loop has
  // started.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ------------------------------------------------------------------ state

struct AppWindow::State {
  GtkWidget* window = nullptr;    // owned by GTK (a toplevel); null once destroyed
  WebKitWebView* view = nullptr;  // child of window
  // Holds its own reference, so the destructor can still disconnect the message handler after the
  // view has gone.
  GObjectPtr<WebKitUserContentManager> content;
  std::string loading_uri;
  // Plain string prefixes of the pages that count as the application's own, for the bridge and for
  // links. The service's entries end in "/", so that port 80 does not also admit port 8000.
  std::vector<std::string> allowed_prefixes;
  // Set by the first finished load and not cleared afterwards, so scripts sent during later loads
  // are not queued.
  bool first_load_finished = false;
  std::vector<std::string> queued_scripts;  // status scripts sent before the loading page is ready
  // The api refers to the host and the channel to the api. Members are destroyed in reverse order,
  // so keep these three in this sequence.
  std::unique_ptr<GtkNativeHost> host;
  std::unique_ptr<Api> api;
  std::unique_ptr<BridgeChannel> channel;
  std::function<void()> routine;
  bool mapped = false;
  bool routine_started = false;
  // Called with the view's current URI after each finished load, not just the first.
  std::vector<std::function<void(const std::string&)>> load_finished;
  // Weak because State would otherwise keep itself alive. Dialog answers take their reference from
  // here.
  std::weak_ptr<State> self;
  bool close_requested = false;  // the user closes the window; the page has been asked
  bool asking = false;           // a discard question is on screen

  // Runs `script` in the top frame, in the page's own script world or, with
  // `world`, in that one.
  void evaluate(const std::string& script, const char* world = nullptr) {
    if (!view) return;
    // Asynchronous and without a callback: neither the result nor a script error comes back.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void start_routine() {
    // Called both when the routine is set and when the window appears; whichever comes second
    // starts it. The flag keeps a window that is mapped again from starting it twice.
    if (routine_started || !routine || !mapped) return;
    routine_started = true;
    std::thread(routine).detach();
  }

  bool is_own_page(const std::string& uri) const {
    for (const std::string& prefix : allowed_prefixes)
      if (uri.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

namespace {

using State = AppWindow::State;

// The widgets are going away, so both pointers are cleared together; posted work takes a null view
// to mean a closed window. Ending the loop lets run_main_loop return to its caller.
void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->window = nullptr;
  s->view = nullptr;
  quit_main_loop();
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->mapped = true;
  s->start_routine();
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document has replaced the one the channel was talking to.
    if (s->channel) s->channel->reset();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    s->first_load_finished = true;
    std::vector<std::string> queued;
    // Emptied before anything runs, so that a later load does not repeat these scripts. They run
    // in the order they were sent.
    queued.swap(s->queued_scripts);
    for (const std::string& script : queued) s->evaluate(script);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string current = uri ? uri : "";
    // Iterates over a copy, since a callback may register another one and so reallocate the list.
    // The newcomer is first called after the next load.
    auto callbacks = s->load_finished;
    for (auto& cb : callbacks) cb(current);
  }
}

// The window's close button asks the page first; "close" of the view
// follows when the page lets it go.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // With no page left to ask, FALSE lets GTK destroy the window.
  if (!s->view) return FALSE;
  if (s->asking) return TRUE;  // the question is on screen already
  // WebKit lets a page whose script does not return go without asking it.
  s->close_requested = true;
  // Runs the page's beforeunload handler. TRUE below keeps GTK from destroying the window in the
  // meantime; on_view_close does that once the page agrees.
  webkit_web_view_try_close(s->view);
  return TRUE;
}

// Only a close that the user asked for ends the window, not a script's
// window.close().
void on_view_close(WebKitWebView*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (s->close_requested && s->window) gtk_widget_destroy(s->window);
}

// A page that wants to keep the user (its beforeunload handler said so)
// gets the window's own question, answered later; other script dialogs
// are WebKit's.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM || !s->host)
    return FALSE;
  // Must be set before confirm_discard, which answers at once when there is no window; set
  // afterwards, it would stay true and block the close button.
  s->asking = true;
  // Keeps the dialog alive after this handler returns; the answer below releases it.
  webkit_script_dialog_ref(dialog);
  // The same event comes from closing the window and from navigating away, and close_requested
  // selects the wording that fits.
  s->host->confirm_discard(s->close_requested ? CLOSE_QUESTION : LEAVE_QUESTION,
                           [weak = s->self, dialog](bool discard) {
                             // The dialog has to be answered and released even when the window's
                             // state no longer exists, so only the flags depend on it.
                             if (auto st = weak.lock()) {
                               st->asking = false;
                               // After a refusal the close is no longer wanted; left set, the flag
                               // would let a later window.close() from a script end the window.
                               if (!discard) st->close_requested = false;
                             }
                             webkit_script_dialog_confirm_set_confirmed(dialog, discard);
                             webkit_script_dialog_close(dialog);
                             webkit_script_dialog_unref(dialog);
                           });
  return TRUE;
}

// Links to other sites open in the default browser, not in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<State*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_c = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = uri_c ? uri_c : "";
  // Tells a click from navigation started by a script or a redirect. The latter may still load a
  // foreign page in the view, where is_own_page denies it the bridge.
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool web_link = uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
  // Own pages stay in the window. A web address elsewhere goes to the browser when clicked or when
  // meant for a new window.
  if (web_link && !s->is_own_page(uri) && (user_link || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    open_in_default_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // one window only
    return TRUE;
  }
  return FALSE;
}

// Rebuilds the posted script object as JSON, field by field, so that the channel sees known fields
// with known types. A field of the wrong type becomes an empty string or is left out.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->view || !s->channel) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value)) return;

  nlohmann::json message = nlohmann::json::object();
  const std::string id = jsc_string(jsc_property(value, "id").get());
  // Without an id no reply could be addressed, so the message is dropped silently.
  if (id.empty()) return;
  message["id"] = id;
  message["op"] = jsc_string(jsc_property(value, "op").get());
  message["name"] = jsc_string(jsc_property(value, "name").get());
  // Copied only when it is a string, so the channel can tell an absent field from an empty one.
  if (auto invalid = jsc_property(value, "invalid"); invalid && jsc_value_is_string(invalid.get()))
    message["invalid"] = jsc_string(invalid.get());
  if (auto args = jsc_property(value, "args"); args && jsc_value_is_array(args.get())) {
    GCharPtr text(jsc_value_to_json(args.get(), 0));
    // Parsing with exceptions off yields a discarded value for bad text, which the next line
    // replaces with an empty array.
    message["args"] = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json::array();
    if (message["args"].is_discarded()) message["args"] = nlohmann::json::array();
  }

  // Both the document that sent the message and the one the view shows now
  // must be the application's own (a page that sent and then navigated away
  // does not count).
  const char* page_uri = webkit_web_view_get_uri(s->view);
  const std::string sender = jsc_string(jsc_property(value, "page").get());
  if (!s->is_own_page(sender) || !s->is_own_page(page_uri ? page_uri : "")) {
    // Answered with an error rather than ignored, so that the call does not wait for a reply that
    // will not come.
    s->evaluate(BridgeChannel::settle_script(id, {{"error", "the bridge is not available to this page"}}),
                BRIDGE_WORLD_NAME);
    return;
  }

  if (message["op"] == "chunk") {
    // The chunk's text travels beside the JSON, which spares a copy into it. The view passed to
    // handle() is valid just for that call, since the string is freed at the end of this block.
    auto data_value = jsc_property(value, "data");
    GCharPtr text(data_value && jsc_value_is_string(data_value.get()) ? jsc_value_to_string(data_value.get())
                                                                      : nullptr);
    s->channel->handle(message, text ? std::string_view(text.get()) : std::string_view());
  } else {
    s->channel->handle(message);
  }
}

// Carries the callback through GTK's single data pointer. show_dialog creates it and
// on_dialog_response frees it.
struct DialogRequest {
  PathsCallback done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  std::vector<std::string> paths;
  // Any other response, including closing the dialog, leaves `paths` empty, and that is how the
  // callback learns of a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = list; item; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
      // The caller owns both the names and the list, so each name is freed once it has been
      // copied.
      g_free(item->data);
    }
    g_slist_free(list);
  }
  g_object_unref(dialog);  // the reference taken when the dialog was made
  request->done(std::move(paths));
}

// Returns at once; the chosen paths arrive later through `done`, from the main loop.
void show_dialog(GtkFileChooserNative* dialog, PathsCallback done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogRequest{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct QuestionRequest {
  std::function<void(bool)> done;
  // Stays false when the dialog goes away without a response, so the unsaved result is kept by
  // default.
  bool discard = false;
};

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  // Just records the choice. Destroying the dialog then triggers on_question_destroy, which gives
  // the answer and frees the request, so `done` runs once however the dialog ends.
  static_cast<QuestionRequest*>(data)->discard = response == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answers once the dialog is gone, whether by a button or with its window.
void on_question_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<QuestionRequest> request(static_cast<QuestionRequest*>(data));
  request->done(request->discard);
}

}  // namespace

// ------------------------------------------------------------------ host

const DiscardQuestion CLOSE_QUESTION{"Обработанный звук ещё не сохранён. Закрыть окно и потерять результат?",
                                     "Закрыть без сохранения"};
const DiscardQuestion LEAVE_QUESTION{"Обработанный звук ещё не сохранён. Уйти со страницы и потерять результат?",
                                     "Уйти без сохранения"};

bool GtkNativeHost::has_window() { return window_.is_open(); }

void GtkNativeHost::folder_dialog(PathsCallback done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Выберите папку", window_.gtk_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  "Выбрать", "Отмена");
  show_dialog(dialog, std::move(done));
}

void GtkNativeHost::save_dialog(const std::string& start_folder, const std::string& proposed_name, PathsCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Сохранить файл", window_.gtk_window(),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "Сохранить", "Отмена");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks about replacing a file, so an accepted path may name one that exists.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());  // a missing folder is ignored
  // Sets the name as text, which works for a file that does not exist yet.
  gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
  show_dialog(dialog, std::move(done));
}

void GtkNativeHost::open_uri(const std::string& url) { open_in_default_browser(url); }

void GtkNativeHost::confirm_discard(const DiscardQuestion& question, std::function<void(bool)> done) {
  GtkWindow* parent = window_.gtk_window();
  if (!parent) {
    // With no window there is nobody to ask, so the page may go. `done` runs before this function
    // returns, unlike in the normal case.
    done(true);
    return;
  }
  // The text goes through "%s" so that a percent sign in it is not read as a format. The dialog is
  // destroyed with its parent, which also ends in an answer.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), WINDOW_TITLE);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Отмена", GTK_RESPONSE_CANCEL, question.discard_label.c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Enter picks the choice that keeps the work.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Shared by both handlers below; on_question_destroy is the one that frees it.
  auto* request = new QuestionRequest{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), request);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_question_destroy), request);
  gtk_widget_show(dialog);
}

// ------------------------------------------------------------------ window

AppWindow::AppWindow(const std::string& loading_page_path) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->self = state_;
  GError* error = nullptr;
  GCharPtr uri(g_filename_to_uri(loading_page_path.c_str(), nullptr, &error));
  if (error) g_error_free(error);
  // The conversion fails for a relative path, for example; the path is then joined on as it
  // stands.
  s->loading_uri = uri ? uri.get() : "file://" + loading_page_path;
  // Until show_service_page adds the service, the loading page is the one page admitted here.
  s->allowed_prefixes.push_back(s->loading_uri);

  // The window is not finished at this point; the host asks it for its GtkWindow later, when a
  // dialog opens.
  s->host = std::make_unique<GtkNativeHost>(*this);
  s->api = std::make_unique<Api>(*s->host);
  // State owns the channel, so a strong pointer in the channel's callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<State> weak = state_;
  s->channel = std::make_unique<BridgeChannel>(*s->api, [weak](const std::string& script) {
    if (auto st = weak.lock()) st->evaluate(script, BRIDGE_WORLD_NAME);
  });

  // The message handler lives in the bridge's own script world, which only
  // the host script of the top frame uses: page scripts and inner frames
  // (of any origin) cannot post to it.
  s->content.reset(webkit_user_content_manager_new());
  using UserScriptPtr = std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)>;
  // Two scripts, both in place before the page's own run: this one in the page's world, the next
  // in the bridge's, where the message handler is registered.
  UserScriptPtr page_side(webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
                          webkit_user_script_unref);
  UserScriptPtr host_side(webkit_user_script_new_for_world(BRIDGE_HOST_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                           BRIDGE_WORLD_NAME, nullptr, nullptr),
                          webkit_user_script_unref);
  // The manager takes its own reference, so the local pointers can let go at the end of the
  // constructor.
  webkit_user_content_manager_add_script(s->content.get(), page_side.get());
  webkit_user_content_manager_add_script(s->content.get(), host_side.get());
  // Connected before the handler is registered, so that no message arrives without a listener.
  g_signal_connect(s->content.get(), (std::string("script-message-received::") + BRIDGE_HANDLER_NAME).c_str(),
                   G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler_in_world(s->content.get(), BRIDGE_HANDLER_NAME,
                                                                       BRIDGE_WORLD_NAME);

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s->window), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(s->window), WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_widget_set_size_request(s->window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  gtk_window_set_resizable(GTK_WINDOW(s->window), TRUE);
  g_signal_connect(s->window, "destroy", G_CALLBACK(on_destroy), s);
  g_signal_connect(s->window, "map-event", G_CALLBACK(on_map_event), s);
  g_signal_connect(s->window, "delete-event", G_CALLBACK(on_delete_event), s);
  // The pages are dark: until the first of them paints, the window and the
  // view show its colour rather than the theme's light grey or WebKit's white.
  GdkRGBA background{};
  gdk_rgba_parse(&background, WINDOW_BACKGROUND);
  // The style context keeps its own reference to the provider, so this one may end with the
  // constructor.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = std::string("window { background-color: ") + WINDOW_BACKGROUND + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(s->window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  s->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(s->content.get()));
  g_signal_connect(s->view, "load-changed", G_CALLBACK(on_load_changed), s);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(s->view, "close", G_CALLBACK(on_view_close), s);
  g_signal_connect(s->view, "script-dialog", G_CALLBACK(on_script_dialog), s);
  webkit_web_view_set_background_color(s->view, &background);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));

  // Loading starts after the signals are connected, so that no load event is missed.
  webkit_web_view_load_uri(s->view, s->loading_uri.c_str());
  gtk_widget_show_all(s->window);
}

AppWindow::~AppWindow() {
  State* s = state_.get();
  // The handlers hold a raw pointer to the state, so they are disconnected before it can go.
  if (s->content) g_signal_handlers_disconnect_by_data(s->content.get(), s);
  if (s->window) {
    g_signal_handlers_disconnect_by_data(s->view, s);
    // Also keeps the destroy call below from reaching on_destroy, which would quit the main loop.
    g_signal_handlers_disconnect_by_data(s->window, s);
    gtk_widget_destroy(s->window);
    s->window = nullptr;
    s->view = nullptr;
  }
}

// The api is built on the host and the channel on the api, so replacing one means rebuilding the
// others. `host` must not be null, since it is dereferenced here.
void AppWindow::set_native_host(std::unique_ptr<GtkNativeHost> host) {
  State* s = state_.get();
  s->host = std::move(host);
  s->api = std::make_unique<Api>(*s->host);
  std::weak_ptr<State> weak = state_;
  s->channel = std::make_unique<BridgeChannel>(*s->api, [weak](const std::string& script) {
    if (auto st = weak.lock()) st->evaluate(script, BRIDGE_WORLD_NAME);
  });
}

void AppWindow::run_when_visible(std::function<void()> routine) {
  State* s = state_.get();
  s->routine = std::move(routine);
  // The window may be on screen already, in which case its map event has passed and must not be
  // waited for.
  if (s->window && gtk_widget_get_mapped(s->window)) s->mapped = true;
  s->start_routine();
}

void AppWindow::run_script(const std::string& script) {
  std::weak_ptr<State> weak = state_;
  post_to_main([weak, script] {
    auto s = weak.lock();
    if (!s || !s->view) return;
    // Before the first load has finished, the page may not have defined the functions the script
    // calls, and the script would have no effect. on_load_changed runs the queue.
    if (!s->first_load_finished) {
      s->queued_scripts.push_back(script);
      return;
    }
    s->evaluate(script);
  });
}

void AppWindow::show_service_page(const std::string& url) {
  std::weak_ptr<State> weak = state_;
  post_to_main([weak, url] {
    auto s = weak.lock();
    if (s && s->view) {
      // The service's own origin, under either loopback name.
      const std::string port = url.substr(url.rfind(':') + 1);
      s->allowed_prefixes.push_back(url + "/");
      s->allowed_prefixes.push_back("http://localhost:" + port + "/");
      webkit_web_view_load_uri(s->view, url.c_str());
      return;
    }
    // The window was closed while the service was starting, so the page goes to the browser
    // instead.
    open_in_default_browser(url);
    console_line("Press Ctrl+C to stop");
    console_line("");
  });
}

// Null once the window has been destroyed, as is web_view(); callers must check.
GtkWindow* AppWindow::gtk_window() const { return state_->window ? GTK_WINDOW(state_->window) : nullptr; }
WebKitWebView* AppWindow::web_view() const { return state_->view; }
bool AppWindow::is_open() const { return state_->window != nullptr; }

// Compared as a plain string prefix, so end an origin with "/" to keep longer port numbers or host
// names from matching.
void AppWindow::allow_bridge_origin(const std::string& prefix) { state_->allowed_prefixes.push_back(prefix); }
bool AppWindow::bridge_allowed(const std::string& uri) const { return state_->is_own_page(uri); }

void AppWindow::on_load_finished(std::function<void(const std::string&)> callback) {
  state_->load_finished.push_back(std::move(callback));
}

}  // namespace quorlen::shell
