#include "main_window.h"

#include <gtkmm/main.h>
#include <libintl.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    Gtk::Main main(argc, argv, true);
    MainWindow* window = nullptr;
    try {
        window = new MainWindow;
    } catch (const std::exception& e) {
        // Without the list of attached interfaces there is no window to show.
        std::cerr << argv[0] << ": " << gettext("cannot list the bus interfaces") << ": " << e.what()
                  << std::endl;
        return 1;
    }
    window->show_all();
    Gtk::Main::run(*window);
    // The window lives until the process ends.
    return 0;
}
