/* The reference of desktop_bench: the least WebKitGTK program that shows a page, reporting
 * its first drawing after the page has loaded as the application does. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

/* Reports once, then disconnects itself, so later redraws print nothing. The flush sends the line
   at once, whatever the buffering, and FALSE lets other draw handlers run. */
static gboolean on_draw(GtkWidget *view, cairo_t *cr, gpointer data) {
  (void)cr;
  (void)data;
  fputs("first paint\n", stderr);
  fflush(stderr);
  g_signal_handlers_disconnect_by_func(view, (gpointer)on_draw, NULL);
  return FALSE;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  /* Connected only once the page has loaded, so earlier drawings do not count, and after the
     default handler, so the view has drawn itself by then. */
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
  /* Without this request a page already on screen might not be drawn again. */
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: minimal_webview <uri>\n");
    return 2;
  }
  gtk_init(NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *view = webkit_web_view_new_with_settings(settings);
  /* Connected before the load starts, so no load event is missed. */
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  /* Keeps the window up until the bench kills the process. */
  gtk_main();
  return 0;
}
