import { Component, type ComponentChildren } from "preact";
import { STRINGS } from "../i18n/strings";

// A feature component that throws is replaced by one error line; the rest of the window goes on.
export class FeatureBoundary extends Component<{ name: string; children: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(error: unknown) {
    console.warn(`[features] "${this.props.name}" crashed`, error);
    this.setState({ failed: true });
  }

  override render() {
    if (this.state.failed)
      return (
        <p class="feature-error" role="alert">
          {STRINGS["error.crashed"].en}
        </p>
      );
    return this.props.children;
  }
}
