import type { Catalogue } from "../i18n.ts";

const ptBR: Catalogue = {
  "app.tagline": "Perfis de navegador isolados para o Zelk Browser",
  "about.title": "Sobre",
  "about.version": "Versão {version}",
  "about.version_loading": "Lendo a versão…",
  "about.version_failed": "Não foi possível ler a versão: {error}",
  "about.outside": "Abra esta página no programa de desktop do Zelk para ver a versão.",
  "settings.theme": "Tema",
  "settings.theme.dark": "Escuro",
  "settings.theme.light": "Claro",
  "settings.theme.system": "Sistema",
  "settings.language": "Idioma",
};
export default ptBR;
