// The optional bridge of a desktop shell that hosts this page.
interface DesktopBridge {
  chooseDirectory?: (current: string) => Promise<string> | string;
  logDiagnostic?: (text: string) => void;
}

export function desktop(): DesktopBridge | undefined {
  const d = (globalThis as { __QUARN_DESKTOP__?: DesktopBridge }).__QUARN_DESKTOP__;
  return d && typeof d === "object" ? d : undefined;
}

export function diagnostic(text: string): void {
  const d = desktop();
  if (d?.logDiagnostic) {
    try {
      d.logDiagnostic(text);
      return;
    } catch {
      /* fall back to the console */
    }
  }
  console.debug(text);
}
