#include "host_window/views.h"

#include <map>

#include <fmt/format.h>

#include "approval/approvals.h"
#include "build_config.h"
#include "host_window/display_text.h"
#include "host_window/fonts.h"
#include "host_window/look.h"

namespace korvan::host_ui::view {

namespace {

struct Copy {
  std::vector<approval::Asking> questions;
  std::vector<presence::RemoteSession> sessions;
  std::map<std::string, notice::Instant> ending;
  std::optional<std::string> note;
};

std::optional<Copy> take_copy(app::HostApp& app) {
  return app.notice().with([](notice::State& s) {
    return Copy{notice::unanswered(s), s.sessions, s.ending, s.note ? std::optional(s.note->text) : std::nullopt};
  });
}

// One row: texts at the left and controls `controls` wide at the right edge. The texts wrap in
// their own column, so they never run under the controls; when that column would be too narrow
// for them (large text, a narrow bar) the controls go on a line below, at the right.
// `texts(column)` draws the texts; `text_width` is how wide they are on one line.
template <class Texts, class Controls>
void split_row(float min_height, float controls, float text_width, Texts texts, Controls draw_controls) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = look::right_edge();
  const float width = right - start.x;
  const float column = width - controls - 2 * style.ItemSpacing.x;
  const bool beside = column >= std::min(text_width, width * 0.5f);
  const float text_right = beside ? start.x + column : right;
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(text_right - ImGui::GetWindowPos().x + ImGui::GetScrollX());
  texts(text_right - start.x);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  float bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos({std::max(start.x, right - controls), beside ? start.y : bottom + style.ItemSpacing.y});
  ImGui::BeginGroup();
  draw_controls();
  ImGui::EndGroup();
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, std::max(min_height, bottom - start.y)});
}

void questions(app::HostApp& app, const Copy& c, ImU32 colour) {
  const uint64_t now = approval::unix_now(app.clock());
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  for (const auto& q : c.questions) {
    ImGui::PushID(q.id.c_str());
    approval::Asking shown = q;
    if (shown.who) shown.who = display_text(*shown.who, 64);
    const std::string sentence = shown.sentence();
    const std::string left = notice::seconds_left(q.until, now);
    const float controls = look::button_width("Allow", 13.5f) + gap + look::button_width("Don't allow", 13.5f) + gap +
                           look::text_width(left, 12);
    split_row(
        28, controls, look::text_width(sentence, 14, true), [&](float) { look::text(sentence, 14, true, colour); },
        [&] {
          if (look::button("Allow", 13.5f, look::palette().ok, "Let this session start")) app.answer(q.id, true);
          ImGui::SameLine();
          if (look::button("Don't allow", 13.5f, look::palette().danger, "Do not let this session start")) {
            app.answer(q.id, false);
          }
          ImGui::SameLine();
          look::text(left, 12, false, colour);
        });
    ImGui::PopID();
  }
}

void rows(app::HostApp& app, const Copy& c, ImU32 colour, bool in_bar) {
  const size_t shown = in_bar ? std::min(c.sessions.size(), notice::kBarRows) : c.sessions.size();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  for (size_t i = 0; i < shown; ++i) {
    const auto& s = c.sessions[i];
    ImGui::PushID(s.id.c_str());
    presence::RemoteSession named = s;
    if (named.who) named.who = display_text(*named.who, 64);
    const std::string sentence = named.sentence();
    const std::string since = notice::since_text(s.since);
    const bool ending = c.ending.contains(s.id);
    const float controls = ending ? look::text_width("Ending...", 12.5f)
                           : s.can_end ? look::button_width("End", 13.5f)
                                       : 0.0f;
    const float sentence_width = look::text_width(sentence, 14, true);
    const float since_width = look::text_width(since, 12);
    split_row(
        26, controls, sentence_width + gap + since_width,
        [&](float column) {
          look::text(sentence, 14, true, colour);
          // Beside the sentence while both fit on one line, else below it.
          if (sentence_width + gap + since_width <= column) ImGui::SameLine();
          look::text(since, 12, false, colour);
        },
        [&] {
          if (ending) {
            look::text("Ending...", 12.5f, false, colour);
          } else if (s.can_end) {
            if (look::button("End", 13.5f, look::palette().danger, "End this session now")) app.end(s.id);
          }
        });
    ImGui::PopID();
  }
  if (shown < c.sessions.size()) {
    look::wrapped(notice::more_line(c.sessions.size() - shown, app.has_tray()), 12, false, colour);
  }
  if (c.note) look::wrapped(display_text(*c.note), 12.5f, false, look::palette().danger);
}

}  // namespace

void section(app::HostApp& app) {
  std::optional<Copy> c = take_copy(app);
  if (!c || (c->questions.empty() && c->sessions.empty())) return;
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
  look::card(look::rgb(0xD97706, 28), look::kAmber, 1, 8, {10, 10}, [&](float w) {
               ImGui::Dummy({w, 0});
               if (!c->questions.empty()) {
                 look::text("Asking to connect", 16, true);
                 questions(app, *c, colour);
               }
               if (!c->sessions.empty()) look::text("Connected now", 16, true);
               rows(app, *c, colour, false);
             });
  ImGui::Dummy({0, 6});
}

void bar_ui(app::HostApp& app) {
  const bool show = app.bar() ? app.bar()->list_sessions : false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  dl->AddRectFilled(min, {min.x + size.x, min.y + size.y}, look::kBarFill);
  dl->AddRect({min.x + 1, min.y + 1}, {min.x + size.x - 1, min.y + size.y - 1}, look::kAmber, 0, 0, 2);
  std::optional<Copy> c = take_copy(app);
  if (!c) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2});
  ImGui::PushStyleColor(ImGuiCol_Text, look::kBarText);
  questions(app, *c, look::kBarText);
  if (show) {
    rows(app, *c, look::kBarText, true);
  } else if (c->note) {
    look::wrapped(display_text(*c->note), 12.5f, false, look::palette().danger);
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

void share_panel(app::HostApp& app, ImTextureID picture) {
  app::ShareView& share = *app.share_view();
  look::text("Share this computer", 18, true);
  look::space(4);
  if (share.busy()) {
    look::wrapped("An administrator of this computer approves sharing it (one administrator prompt), then the server "
                  "makes a code...",
                  look::kBodySize);
    return;
  }
  if (share.error) {
    look::wrapped(display_text(*share.error), look::kBodySize, false, look::palette().danger);
    look::space(8);
    if (look::button("Try again", 14.5f, 0)) {
      app.start_share();
      return;
    }
    look::next_in_row(look::button_width("Done", 14.5f));
    if (look::button("Done", 14.5f, 0)) app.close_share();
    return;
  }
  if (!share.info) return;
  const protocol::ShareInfo info = *share.info;
  look::wrapped("Tell the person helping you this code, or let them scan it with their phone:", look::kBodySize);
  look::space(6);
  look::wrapped(app::share_code_text(display_text(info.code, 64)), 34, true);
  if (picture != nullptr && share.picture) {
    look::space(6);
    ImGui::Image(picture, {200, 200});
    look::record(look::Drawn::Kind::picture, "share-qr");
  }
  look::space(6);
  look::wrapped(app::share_sentence(info, static_cast<int64_t>(approval::unix_now(app.clock()))), look::kBodySize);
  if (look::button("New code", 14.5f, 0)) {
    app.start_share();
    return;
  }
  look::next_in_row(look::button_width("Done", 14.5f));
  if (look::button("Done", 14.5f, 0)) app.close_share();
}

void join_progress(const app::JoinView& join) {
  if (join.joining()) {
    look::wrapped("An administrator of this computer approves joining it, then the server sends its settings and the "
                  "agent restarts to connect...",
                  look::kBodySize, false, 0);
  } else if (join.result && !join.result->success) {
    look::wrapped(display_text(join.result->text), look::kBodySize, false, look::palette().danger);
  }
}

void join_panel(app::HostApp& app, ImTextureID picture) {
  app::JoinView& join = app.join_view();
  const look::Palette& p = look::palette();
  enum class Act { none, code, claim, not_me } act = Act::none;
  const char* hint = join.joining() ? "waiting for the administrator password prompt..." : "one administrator prompt";
  look::card(look::with_alpha(p.accent, 20), p.accent, 1, 8, {12, 12}, [&](float w) {
    ImGui::Dummy({w, 0});
    look::text("Add this computer to Korvan", 16, true);
    if (join.result && join.result->success) {
      look::wrapped(display_text(join.result->text), look::kBodySize, false, p.ok);
      return;
    }
    if (join.approved()) {
      const auto& approved = std::get<claim::Approved>(*join.claim_state);
      const std::string question = approved.account.empty()
                                       ? std::string("Join this Korvan account?")
                                       : fmt::format("Join {}?", display_text(approved.account, 64));
      const std::string who = approved.approved_by.empty()
                                  ? std::string("Someone asked to add this computer.")
                                  : fmt::format("{} asked to add this computer.", display_text(approved.approved_by, 64));
      look::wrapped(fmt::format("{} {}", question, who), 15);
      if (join.joining()) ImGui::BeginDisabled();
      if (look::button("Join", 14.5f, 0)) act = Act::claim;
      look::next_in_row(look::button_width("Not me", 14.5f));
      if (look::button("Not me", 14.5f, 0)) act = Act::not_me;
      if (join.joining()) ImGui::EndDisabled();
      look::next_in_row(look::text_width(hint, 12));
      look::wrapped(hint, 12, false, 0, true);
      join_progress(join);
      return;
    }
    if (join.claim) {
      if (join.picture && picture != nullptr) {
        ImGui::Image(picture, {180, 180});
        look::record(look::Drawn::Kind::picture, "claim-qr");
      }
      look::wrapped("Scan this with your phone's camera, or open Korvan on your phone and choose Add a computer, then "
                    "Scan.",
                    look::kBodySize);
      look::text(display_text(join.claim->match_code, 32), 18, true);
    } else if (!join.claim_error) {
      look::wrapped("Getting a code to scan...", look::kBodySize, false, 0, true);
    }
    if (join.turned_down) look::wrapped("You turned that down. This computer was not added.", look::kBodySize);
    if (join.claim_error) look::wrapped(display_text(*join.claim_error), 12.5f);
    look::space(6);
    look::wrapped("Have a code instead?", look::kBodySize);
    if (join.joining()) ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(150);
    char buffer[33] = {};
    join.typed_code.copy(buffer, 32);
    const bool entered = ImGui::InputTextWithHint("##code", "ABCDE-FGHJK", buffer, sizeof buffer,
                                                  ImGuiInputTextFlags_EnterReturnsTrue);
    look::record(look::Drawn::Kind::field, "code");
    join.typed_code = buffer;
    look::next_in_row(look::button_width("Join", 14.5f));
    if (look::button("Join", 14.5f, 0) || entered) act = Act::code;
    if (join.joining()) ImGui::EndDisabled();
    look::next_in_row(look::text_width(hint, 12));
    look::wrapped(hint, 12, false, 0, true);
    join_progress(join);
    look::space(4);
    look::wrapped(fmt::format("New to Korvan? Get the app and create an account at {}.", build::kAccountSite), 12.5f);
  });
  if (join.joining()) return;
  switch (act) {
    case Act::code:
      join.submit_code(app.join_seams());
      break;
    case Act::claim:
      join.join_claim(app.join_seams());
      break;
    case Act::not_me:
      join.not_me();
      break;
    case Act::none:
      break;
  }
}

// The transient message and the footer.
void footer(app::HostApp& app, const protocol::StatusSnapshot* snapshot) {
  if (const auto& message = app.message()) {
    look::space(6);
    look::wrapped(display_text(message->text), look::kBodySize, false,
                  message->is_error ? look::palette().danger : look::palette().ok);
  }
  look::space(10);
  look::wrapped(fmt::format("Health monitoring stays on. Korvan agent {}",
                            snapshot ? display_text(snapshot->agent_version) : std::string()),
                11.5f, false, 0, true);
}

void main_view(app::HostApp& app, ImTextureID icon, ImTextureID share_picture, ImTextureID claim_picture) {
  const app::LastPoll& poll = app.last_poll();
  const protocol::StatusSnapshot* snapshot = poll.status ? &*poll.status : nullptr;
  look::header(icon, snapshot, poll.error ? &*poll.error : nullptr);
  look::space(10);
  section(app);

  policy::HostPolicy& draft = app.draft();
  const policy::HostPolicy& saved = app.saved();
  const bool busy = app.busy();
  if (app.share_view() == nullptr && app.join_shows()) join_panel(app, claim_picture);
  if (app.share_view() != nullptr) {
    share_panel(app, share_picture);
  } else if (snapshot == nullptr || poll.error) {
    // Until the service has answered, and while it does not, nothing here can be applied, and
    // switches would show settings that were never read (or no longer hold).
    look::wrapped("The settings show here when the Korvan service answers.", look::kBodySize, false, 0, true);
  } else if (const bool settings_view = saved.remote_access || draft.remote_access || !draft.same_switches(saved);
      settings_view) {
    look::switches(draft, busy);
    look::space(4);
    if (!draft.same_switches(app.saved()) || busy) {
      if (look::apply_row(busy)) app.apply();
    }
    look::space(4);
    const bool connected = snapshot != nullptr && snapshot->connected;
    const look::Action action = look::actions(connected, busy, true);
    look::wrapped(connected ? "Share gives someone helping you a one-time code." : "Sharing needs the connection to the server.",
                  12, false, 0, true);
    if (action == look::Action::share) app.start_share();
    if (action == look::Action::stop_all) {
      draft.remote_access = false;
      app.apply();
    }
  } else {
    look::switched_off();
    look::space(8);
    if (look::primary_button("Turn remote access back on", !busy)) {
      draft.remote_access = true;
      app.apply();
    }
  }
  footer(app, snapshot);
}

void main_window(app::HostApp& app, ImTextureID icon, ImTextureID share_picture, ImTextureID claim_picture) {
  // A scroll area: the join card, a message or large text take the content past the window's
  // height, and everything must stay reachable.
  ImGui::Begin("korvan-main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  main_view(app, icon, share_picture, claim_picture);
  ImGui::End();
}

}  // namespace korvan::host_ui::view
