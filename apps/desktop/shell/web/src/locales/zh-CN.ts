import type { Catalogue } from "../i18n.ts";

const zhCN: Catalogue = {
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
