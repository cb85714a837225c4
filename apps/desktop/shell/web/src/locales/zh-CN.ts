import type { Catalogue } from "../i18n.ts";

const zhCN: Catalogue = {
  "account.title": "账户",
  "account.sign_out": "退出登录",
  "account.state.unknown": "正在检查账户…",
  "account.state.signed_out": "未登录",
  "account.state.active": "已登录",
  "account.state.suspended": "已暂停",
  "account.state.locked": "已锁定：请退出登录后重新开始",
  "app.tagline": "为 Zelk Browser 提供相互隔离的浏览器配置文件",
  "about.title": "关于",
  "about.version": "版本 {version}",
  "about.version_loading": "正在读取版本…",
  "about.version_failed": "无法读取版本：{error}",
  "about.outside": "请在 Zelk 桌面程序中打开此页面以查看版本。",
  "settings.theme": "主题",
  "settings.theme.dark": "深色",
  "settings.theme.light": "浅色",
  "settings.theme.system": "跟随系统",
  "settings.language": "语言",
};
export default zhCN;
