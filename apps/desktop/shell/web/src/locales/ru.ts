import type { Catalogue } from "../i18n.ts";

const ru: Catalogue = {
  "account.title": "Учётная запись",
  "account.sign_out": "Выйти",
  "account.state.unknown": "Проверка учётной записи…",
  "account.state.signed_out": "Вход не выполнен",
  "account.state.active": "Вход выполнен",
  "account.state.suspended": "Приостановлена",
  "account.state.locked": "Заблокирована: выйдите, чтобы начать заново",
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
