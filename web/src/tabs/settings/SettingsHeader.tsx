// The tab's title and the category buttons that choose which groups show.
import { useLang } from "../../i18n/useLang";
import { CATEGORIES, type Category } from "./settingsModel";

export function SettingsHeader({ category, onCategory }: { category: Category; onCategory: (c: Category) => void }) {
  const { t } = useLang();
  return (
    <header className="settings-head">
      <div>
        <h1 className="page-title">{t("settings.title")}</h1>
        <p>{t("settings.subtitle")}</p>
      </div>
      <nav className="settings-categories" aria-label={t("settings.title")}>
        {CATEGORIES.map((c) => (
          <button
            key={c}
            type="button"
            className={`settings-category${category === c ? " settings-category-active" : ""}`}
            aria-pressed={category === c}
            data-category={c}
            onClick={() => onCategory(c)}
          >
            {t(`settings.cat${c[0].toUpperCase()}${c.slice(1)}`)}
          </button>
        ))}
      </nav>
    </header>
  );
}
