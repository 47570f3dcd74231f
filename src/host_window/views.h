// What the host window and its notice bar draw, from the HostApp state of one frame. Clicks go
// to HostApp (apply, answer, end); nothing here talks to the service.
#pragma once

#include <imgui.h>

#include "host_window/app.h"

namespace korvan::host_ui::view {

// Everything inside the main window. `share_picture`: the texture of the share panel's code
// picture and `claim_picture` that of the join panel's claim (null when there is none).
void main_view(app::HostApp& app, ImTextureID icon, ImTextureID share_picture, ImTextureID claim_picture);

// The main window's one ImGui window, filling it, with main_view inside.
void main_window(app::HostApp& app, ImTextureID icon, ImTextureID share_picture, ImTextureID claim_picture);

// The notice section of the main window.
void section(app::HostApp& app);

// The notice bar's window contents (the bar is light whatever the desktop's style).
void bar_ui(app::HostApp& app);

}  // namespace korvan::host_ui::view
