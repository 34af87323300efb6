import { t } from "../i18n";

export default function Page() {
  return (
    <div class="page">
      <h2>{t("nav.knowledge")}</h2>
      <p class="muted">{t("common.pageLater")}</p>
    </div>
  );
}
