import { useState } from "preact/hooks";
import { api, errorMessage } from "../api/http";
import { t } from "../i18n";

export default function Login({ onSignedIn }: { onSignedIn: () => void }) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      await api.post("/api/auth/login", { password });
      onSignedIn();
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="login">
      <form onSubmit={submit} class="login-box">
        <h1>{t("login.title")}</h1>
        <p class="muted">{t("login.hint")}</p>
        <input
          type="password"
          data-testid="password"
          value={password}
          placeholder={t("login.password")}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          autoFocus
        />
        {error ? <div class="error" data-testid="login-error">{error}</div> : null}
        <button class="primary" type="submit" disabled={busy || !password}>
          {t("login.submit")}
        </button>
      </form>
    </div>
  );
}
