import type { Catalogue } from "../i18n.ts";

const ru: Catalogue = {
  "app.tagline": "Изолированные профили браузера для Zelk Browser",
  "about.title": "О программе",
  "about.version": "Версия {version}",
  "about.version_loading": "Читаем версию…",
  "about.version_failed": "Не удалось прочитать версию: {error}",
  "about.outside": "Откройте эту страницу в настольной программе Zelk, чтобы увидеть версию.",
  "settings.theme": "Тема",
  "settings.theme.dark": "Тёмная",
  "settings.theme.light": "Светлая",
  "settings.theme.system": "Системная",
  "settings.language": "Язык",
};
export default ru;
