#include "win32/win32.hpp"

namespace tolvenar::connector::win32 {

namespace {

template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = w(text).value_or(L"");
  lstrcpynW(field, wide.c_str(), static_cast<int>(N));
}

}  // namespace

bool shellNotify(DWORD message, NOTIFYICONDATAW& data) { return Shell_NotifyIconW(message, &data) != 0; }

bool showNotice(NOTIFYICONDATAW& icon, const Notice& notice, const NoticeWatcher::Notify& notify) {
  icon.uFlags = NIF_INFO;
  copyField(icon.szInfoTitle, notice.title);
  copyField(icon.szInfo, notice.text);
  icon.dwInfoFlags = notice.warning ? NIIF_WARNING : NIIF_INFO;
  icon.uTimeout = 10000;
  return notify(NIM_MODIFY, icon);
}

NoticeWatcher::NoticeWatcher(NOTIFYICONDATAW& icon, Notify notify, TrayEndpoint endpoint)
    : icon_(icon), notify_(std::move(notify)), endpoint_(endpoint) {}

void NoticeWatcher::poll(const std::string& token) {
  auto answer = request("GET", "/tray/status", token, endpoint_);
  auto* status = std::get_if<Status>(&answer);
  if (!status) return;
  if (const auto notice = noticeFor(previous_, *status)) showNotice(icon_, *notice, notify_);
  previous_ = std::move(*status);
}

}  // namespace tolvenar::connector::win32
