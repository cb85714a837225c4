import type { Catalogue } from "../i18n.ts";

const vi: Catalogue = {
  "account.title": "Tài khoản",
  "account.sign_out": "Đăng xuất",
  "account.state.unknown": "Đang kiểm tra tài khoản…",
  "account.state.signed_out": "Chưa đăng nhập",
  "account.state.active": "Đã đăng nhập",
  "account.state.suspended": "Bị tạm ngưng",
  "account.state.locked": "Bị khóa: hãy đăng xuất để bắt đầu lại",
  "app.tagline": "Hồ sơ trình duyệt tách biệt cho Zelk Browser",
  "about.title": "Giới thiệu",
  "about.version": "Phiên bản {version}",
  "about.version_loading": "Đang đọc phiên bản…",
  "about.version_failed": "Không đọc được phiên bản: {error}",
  "about.outside": "Hãy mở trang này trong chương trình Zelk trên máy tính để xem phiên bản.",
  "settings.theme": "Giao diện",
  "settings.theme.dark": "Tối",
  "settings.theme.light": "Sáng",
  "settings.theme.system": "Hệ thống",
  "settings.language": "Ngôn ngữ",
};
export default vi;
